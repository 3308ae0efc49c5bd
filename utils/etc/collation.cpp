// Collation construction in caller storage, the default and "C" collations,
// character stepping by the class table, and the lookup of the built-in
// table block (a zlib stream of name-length, name, 1280-byte table entries,
// decompressed afresh on each lookup: lookups happen only at set-up).
#include "utils/etc/collation.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "coll_tables.inc"
#include "utils/locale/charset_context.h"
#include "utils/locale/charset_tables.h"
#include "utils/streams/ut_stream.h"
#include "utils/streams/ut_zipstream.h"

// Builds collation objects by placement new inside a caller's buffer and supplies byte-level
// helpers that work on a built collation. The init and reset calls choose a definition, a
// character set and a tailoring, and all end in coll_construct, which builds kind 'L' here from a
// 1280-byte table and hands other kinds to the ICU constructor. Init calls take raw storage; reset
// calls need storage that already holds a live object, because that object is closed and destroyed
// first. The character helpers depend on the object's own copy of the class bytes, read through
// Trail. This check keeps the table-based object within the buffer.
static_assert(sizeof(LegacyCollation) <= sizeof(CollationStorage), "collation storage too small");

UTCollationImplementationBase::UTCollationImplementationBase(CharsetContext *ctx, const CollationDef *def,
                                                             const CharsetDef *cs, const uint8_t *class_table,
                                                             const CollationTailoring *t)
    : charset(cs), definition(def), context(ctx), multibyte(cs && cs->max_bytes > 1 ? 1 : 0) {
    // class_table points straight at 256 class bytes, while the character set's table is a full
    // 1280-byte one, hence the offset. With neither, the zeroed classes make every byte a one-byte
    // character of no class.
    const uint8_t *src = class_table ? class_table : (cs && cs->class_table ? cs->class_table + kCollClasses : nullptr);
    if (src)
        memcpy(classes, src, 256);
    else
        memset(classes, 0, 256);
    case_option = t ? t->case_option : 'n';
    accent_option = t ? t->accent_option : 'n';
    punct_option = t ? t->punct_option : 'p';
    sort_type = t ? t->sort_type : 0;
}

// Walks forward from p because only a first byte tells a character's length. With lengths 1, 2, 2
// the starts are 0, 1 and 3, so the result is p + 3. A last character cut off by end still counts
// by its start.
const uint8_t *UTCollationImplementationBase::LastCharStart(const uint8_t *p, const uint8_t *end) const {
    if (p >= end) return end;
    const uint8_t *last = p;
    while (p < end) {
        last = p;
        p += 1 + Trail(*p);
    }
    return last;
}

// Defined with the ICU collation.
int coll_icu_construct(CollationStorage *storage, CharsetContext *ctx, const CollationDef *def,
                       const CharsetDef *charset, const CollationTailoring *tailoring);

int coll_construct(CollationStorage *storage, bool close_first, CharsetContext *ctx, const CollationDef *def,
                   const CharsetDef *charset, const uint8_t *table, const CollationTailoring *tailoring) {
    CollationTailoring defaults;
    if (tailoring == nullptr) tailoring = &defaults;
    if (def->kind == 'L') {
        // Refused before Close, so a mismatch leaves the old collation usable.
        if (charset != def->charset) return 0;
        if (close_first && storage) storage->get()->Close();
        // A custom definition brings its own table; otherwise the character set's table serves,
        // whose class part the base constructor can also use.
        if (table == nullptr) table = def->custom ? def->Tables() : charset->class_table;
        if (storage) {
            if (close_first) storage->get()->~UTCollationImplementationBase();
            new (storage->bytes) LegacyCollation(ctx, def, charset, table, tailoring);
        }
        return 1;
    }
    if (storage == nullptr) return 0;
    // The old object is gone before the ICU constructor runs, so a failure there does not bring it
    // back.
    if (close_first) {
        storage->get()->Close();
        storage->get()->~UTCollationImplementationBase();
    }
    return coll_icu_construct(storage, ctx ? ctx : &cs_context(), def, charset, tailoring);
}

void coll_close(UTCollationImplementationBase *c) { c->Close(); }

// A definition bound to a character set keeps it, which also satisfies the equality test for kind
// 'L' in coll_construct. The fallback matters only for definitions that name no set.
static const CharsetDef *charset_or(const CollationDef *def, const CharsetDef *fallback) {
    return def->charset ? def->charset : fallback;
}

int coll_init_default(CollationStorage *storage, CharsetContext *ctx) {
    CollationTailoring t;
    if (ctx != nullptr) {
        const CollationDef *def = coll_process_default();
        return coll_construct(storage, false, ctx, def, charset_or(def, ctx->os_charset()), nullptr, &t);
    }
    const CollationDef *def = coll_find("C");
    return coll_construct(storage, false, nullptr, def, charset_or(def, cs_find_charset("US-ASCII", kSchemeAny)),
                          nullptr, &t);
}

// The null context is passed on as it is to a table collation, but replaced by the process context
// for an ICU one. A null t means default tailoring.
int coll_reset_default(CollationStorage *storage, const CollationTailoring *t) {
    const CollationDef *def = coll_process_default();
    return coll_construct(storage, true, nullptr, def, charset_or(def, cs_default_charset(true)), nullptr, t);
}

int coll_reset_c(CollationStorage *storage, const CollationTailoring *t) {
    const CollationDef *def = coll_find("C");
    return coll_construct(storage, true, nullptr, def, charset_or(def, cs_find_charset("US-ASCII", kSchemeAny)),
                          nullptr, t);
}

namespace {

using CollResetFn = int (*)(CollationStorage *, const CollationTailoring *);

int reset_case(CollResetFn reset, CollationStorage *storage, int case_code) {
    CollationTailoring t;
    t.InitCase(case_code);
    return reset(storage, &t);
}

int reset_tailored(CollResetFn reset, CollationStorage *storage, int case_code, int accent_code) {
    CollationTailoring t;
    // 'p' is also the punctuation value the base constructor takes when it gets no tailoring.
    t.Init(case_code, accent_code, 'p');
    return reset(storage, &t);
}

}  // namespace

int coll_reset_c_case(CollationStorage *storage, int case_code) { return reset_case(coll_reset_c, storage, case_code); }

int coll_reset_c_tailored(CollationStorage *storage, int case_code, int accent_code) {
    return reset_tailored(coll_reset_c, storage, case_code, accent_code);
}

int coll_reset_default_case(CollationStorage *storage, int case_code) {
    return reset_case(coll_reset_default, storage, case_code);
}

int coll_reset_default_tailored(CollationStorage *storage, int case_code, int accent_code) {
    return reset_tailored(coll_reset_default, storage, case_code, accent_code);
}

int UTCollationImplementationBase::CompareTerminated(const char *a, const char *b) const {
    return CompareSized(reinterpret_cast<const uint8_t *>(a), strlen(a), reinterpret_cast<const uint8_t *>(b),
                        strlen(b));
}

// n counts bytes, not characters, so the limit can fall inside a multi-byte character.
int UTCollationImplementationBase::CompareTerminatedLimited(const char *a, const char *b, size_t n) const {
    return CompareSized(reinterpret_cast<const uint8_t *>(a), strnlen(a, n), reinterpret_cast<const uint8_t *>(b),
                        strnlen(b, n));
}

size_t coll_key_bound_bytes(int kind, uint8_t *dst, size_t dstsize, const uint8_t *key, size_t keylen) {
    size_t n = keylen < dstsize ? keylen : dstsize;
    memcpy(dst, key, n);
    if (kind != 1 || dstsize == 0) return n;
    // One byte has no room for the pair, and dstsize - 2 below would wrap around.
    if (dstsize == 1) {
        dst[0] = 0xFF;
        return 1;
    }
    // The key gives way to the bound: with keylen 5 and dstsize 6, n drops from 5 to 4, bytes 4
    // and 5 become 0xFF, and 6 is returned.
    if (n + 2 > dstsize) n = dstsize - 2;
    dst[n] = dst[n + 1] = 0xFF;
    return n + 2;
}

void coll_rank_finish(uint16_t *table) {
    uint16_t below = 0;
    while (below < 256 && table[below] != kCollNoRank) ++below;
    table[kCollRankedBelow] = below;
    // The ranked bytes in rank order: the bytes of one rank lie together.
    uint32_t order[256];
    size_t n = 0;
    // Rank in the high bits and byte in the low eight sort by rank, then by byte: rank 0x41 of
    // byte 0x61 becomes 0x4161. Casting to uint8_t gives the byte back.
    for (uint32_t b = 0; b < 256; ++b)
        if (table[b] != kCollNoRank) order[n++] = uint32_t(table[b]) << 8 | b;
    std::sort(order, order + n);
    uint8_t *masks = reinterpret_cast<uint8_t *>(table + kCollRankMasks);
    // 0xFF is the answer for every byte the loop below does not settle.
    memset(masks, 0xFF, 256);
    for (size_t i = 0; i < n;) {
        size_t j = i + 1;
        while (j < n && order[j] >> 8 == order[i] >> 8) ++j;
        // The bytes below 0x80 of the rank (they sort first), then whether
        // any byte from 0x80 has it too.
        size_t low = i;
        while (low < j && uint8_t(order[low]) < 0x80) ++low;
        // Bytes within a rank ascend, so anything left after the low run is 0x80 or above.
        const uint8_t high = low < j ? 0x80 : 0;
        if (low - i == 1) {
            masks[uint8_t(order[i])] = high;
        } else if (low - i == 2) {
            const uint8_t a = uint8_t(order[i]), b = uint8_t(order[i + 1]);
            const uint8_t bit = uint8_t(a ^ b);
            // Only a pair differing in a single bit can be tested with one OR. Bytes 0x41 and 0x61
            // give 0x20, or 0xA0 when a high byte shares the rank; 0x41 and 0x42 give 0x03 and
            // keep 0xFF. Both bytes are below 0x80, so the difference never touches bit 7.
            if ((bit & (bit - 1)) == 0) masks[a] = masks[b] = uint8_t(bit | high);
        }
        i = j;
    }
}

// A character cut off by len still counts as one.
size_t coll_char_count(const UTCollationImplementationBase *c, const uint8_t *p, size_t len) {
    size_t count = 0;
    for (size_t i = 0; i < len; i += 1 + c->Trail(p[i])) ++count;
    return count;
}

size_t coll_copy_char(const UTCollationImplementationBase *c, uint8_t *dst, size_t dstsize, const uint8_t *p,
                      const uint8_t *end) {
    if (p >= end) return 0;
    size_t n = 1 + c->Trail(*p);
    // Both cuts can leave a partial character, so the result may be shorter than the class byte
    // promises.
    if (n > size_t(end - p)) n = size_t(end - p);
    if (n > dstsize) n = dstsize;
    memcpy(dst, p, n);
    return n;
}

static void char_case(const UTCollationImplementationBase *c, void *record, bool upper) {
    auto *rec = static_cast<UTBufferedIStream::CharRecord *>(record);
    uint8_t scratch[8];
    size_t n = upper ? c->UpperChar(scratch, sizeof scratch, rec->bytes, rec->count)
                     : c->LowerChar(scratch, sizeof scratch, rec->bytes, rec->count);
    // A mapping may yield several characters, but the record takes only the first, in at most 4
    // bytes. Mapping into scratch keeps the source bytes intact until then.
    size_t k = coll_copy_char(c, rec->bytes, 4, scratch, scratch + n);
    rec->count = uint8_t(k);
    rec->state = 0;
    rec->trailing = 0;
}

void coll_char_upper(const UTCollationImplementationBase *c, void *record) { char_case(c, record, true); }
void coll_char_lower(const UTCollationImplementationBase *c, void *record) { char_case(c, record, false); }

int coll_table_by_name(const char *name, uint8_t dst[1280]) {
    UTBufIStream packed(kCollTableBlock, sizeof kCollTableBlock);
    UTZipDecompressIStream in(&packed);
    for (;;) {
        uint8_t len;
        // Running out of stream here is the normal end of the search: no entry had the name.
        if (ut_read_inline(&in, &len, 1) != 1) return 0;
        // A one-byte length is at most 255, which leaves room for the terminator.
        char entry[256];
        if (ut_read_inline(&in, entry, len) != len) return 0;
        entry[len] = 0;
        if (strcasecmp(entry, name) == 0) return ut_read_inline(&in, dst, 1280) == 1280 ? 1 : 0;
        // The table must be passed over even when unwanted, or the next length byte would be read
        // from inside it.
        if (in.Skip(1280) != 1280) return 0;
    }
}

int coll_nchar_table(uint8_t dst[1280]) { return coll_table_by_name("10xLegacyNCHAR", dst); }

// The custom path cannot fail, while the lookup by name can return 0, so callers need to check the
// result.
int coll_get_table(const CollationDef *def, uint8_t dst[1280]) {
    if (def->custom) {
        memcpy(dst, def->Tables(), 1280);
        return 1;
    }
    return coll_table_by_name(def->name, dst);
}
