// The character-set context: defaults from the environment and locale, the
// UTF-16 table cache and the byte-map cache with its sources (converter-map
// file, ICU). Lock: the context mutex guards the slot array, every slot and
// every bucket; it is never held while calling out to anything that could
// take another lock of this layer.
#include "utils/locale/charset_context.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "utils/config/os_env.h"
#include "utils/containers/mem_alloc.h"
#include "utils/containers/os_dynlib.h"
#include "utils/locale/install_search.h"

namespace {

// Picks the default character sets and language for a context, then builds conversion tables for
// single-byte sets on demand and keeps them. Init sets the defaults and loads the ICU entries, so
// it comes before any table request. Utf16Table takes the upper 128 characters from the set's own
// table or from ICU, while ByteMap tries the converter-map file first, when allowed, and ICU
// second. Both fill the lower half with the identity and also remember failures, so a set or pair
// without a table is not derived again until Clear.
constexpr uintptr_t kNoTable = uintptr_t(-1);

// A map block must exist for the cache to make progress: the must-not-fail
// allocation stops the process when memory is exhausted.
void *alloc_or_die(size_t n) {
    void *p = mem_alloc(uint32_t(n));
    memset(p, 0, n);
    return p;
}

// Bounded copy of an environment variable (150 bytes with the NUL).
const char *env_copy(const char *name, char *buf, size_t size) { return os_getenv_copy(name, buf, size); }

// Installed in the converters that derive maps: returning without
// substituting makes ICU stop with its error, so a set with an unmapped byte
// gets no table and its text goes through a converter that reports it.
void stop_to_u(const void *, IcuToUnicodeArgs *, const char *, int32_t, int32_t, IcuStatus *) {}
void stop_from_u(const void *, IcuFromUnicodeArgs *, const IcuUChar *, int32_t, int32_t, int32_t, IcuStatus *) {}

// The top byte is widened to uint32_t before the shift because shifting it as an int could reach
// the sign bit. Bytes 10 02 00 40 (hex) give 0x40000210.
uint32_t read_le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

}  // namespace

// Scoped holder: the destructor unlocks, so the early returns in Utf16Table and ByteMap release
// the mutex too.
struct CharsetContext::Lock {
    explicit Lock(SafeMutex *m) : m_(*m) { pthread_mutex_lock(m_); }
    ~Lock() { pthread_mutex_unlock(m_); }
    pthread_mutex_t *m_;
};

// ---- process defaults ----

const char *locale_env_name() { return os_locale_canonical(os_locale_name()); }

const CharsetDef *cs_default_charset(bool allow_override) {
    const CharsetDef *latin1 = cs_find_charset("ISO_8859-1:1987", kSchemeOwn);
    char buf[150];
    const char *name = allow_override ? env_copy("OVCHARSET", buf, sizeof buf) : nullptr;
    if (name == nullptr) {
        const char *loc = locale_env_name();
        const char *dot = loc ? strchr(loc, '.') : nullptr;
        if (dot == nullptr) return latin1;
        // Cuts an overlong name to 149 bytes so the NUL fits. "de_DE.ISO8859-15@euro" leaves
        // "ISO8859-15" once the modifier is removed.
        size_t n = strnlen(dot + 1, sizeof buf - 1);
        memcpy(buf, dot + 1, n);
        buf[n] = 0;
        // A modifier (@euro) is not part of the character-set name.
        if (char *at = strchr(buf, '@')) *at = 0;
        name = buf;
    }
    const CharsetDef *cs = cs_find_charset(name, kSchemeAny);
    return cs ? cs : latin1;
}

const LanguageDef *lang_default(bool allow_override) {
    const LanguageDef *english = lang_find("english");
    char buf[150];
    if (allow_override) {
        if (const char *v = env_copy("OVLANG", buf, sizeof buf)) {
            const LanguageDef *l = lang_find(v);
            // An OVLANG value that is set but unknown yields english at once; the locale is not
            // consulted as a second choice.
            return l ? l : english;
        }
    }
    const char *loc = locale_env_name();
    if (loc == nullptr) return english;
    size_t n = strnlen(loc, sizeof buf - 1);
    memcpy(buf, loc, n);
    buf[n] = 0;
    char code[3] = {0, 0, 0};
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; };
    // Chinese needs the region as well as the language: "zh_TW" and "zh_HK" give "tw", while
    // "zh_CN" or plain "zh" gives "zh". Positions 3 and 4 are the region letters after the
    // separator.
    if (n >= 2 && lower(buf[0]) == 'z' && lower(buf[1]) == 'h') {
        bool trad = n >= 5 &&
                    ((lower(buf[3]) == 't' && lower(buf[4]) == 'w') || (lower(buf[3]) == 'h' && lower(buf[4]) == 'k'));
        // Copies two letters only; the zeroed third byte of code is the terminator.
        memcpy(code, trad ? "tw" : "zh", 2);
    } else if (n == 1 && lower(buf[0]) == 'c') {
        memcpy(code, "en", 2);
    } else {
        memcpy(code, buf, n < 2 ? n : 2);
    }
    const LanguageDef *l = lang_find(code);
    return l ? l : english;
}

// ---- construction ----

CharsetContext::CharsetContext() : CharsetContext(nullptr, nullptr) {}

// Both paths are kept as pointers, not copied, so the strings must outlive the context. The mutex
// has to be initialised before Init, which locks it.
CharsetContext::CharsetContext(const char *icu_path, const char *map_file) : icu_path_(icu_path), map_file_(map_file) {
    utf16_slots_ = nullptr;
    ut_safe_pthread_mutex_init(&mutex_, nullptr);
    Init();
}

CharsetContext::~CharsetContext() {
    Clear();
    ut_safe_pthread_mutex_destroy(&mutex_);
}

// Expects a new or cleared context: the bucket heads and icu_ are overwritten without freeing what
// they held.
void CharsetContext::Init() {
    Lock lock(&mutex_);
    for (auto &b : buckets_) b = nullptr;
    icu_ = static_cast<IcuEntryTable *>(alloc_or_die(sizeof(IcuEntryTable)));
    icu_->Load(icu_path_);
    default_charset_ = cs_default_charset(true);
    // The same lookup without OVCHARSET, so this one follows the locale even when the variable
    // changes the default set.
    os_charset_ = cs_default_charset(false);
    us_ascii_ = cs_find_charset("US-ASCII", kSchemeAny);
    utf16_ = cs_find_charset("UTF-16", kSchemeAny);
    utf8_ = cs_find_charset("UTF-8", kSchemeAny);
    default_language_ = lang_default(true);
    english_ = lang_find("en");
}

// Tables and map entries handed out earlier must no longer be used after this call. icu_ becomes
// null, so Init has to run before tables are derived again.
void CharsetContext::Clear() {
    Lock lock(&mutex_);
    if (utf16_slots_ != nullptr) {
        for (int i = 0; i < 55; ++i)
            if (utf16_slots_[i] != 0 && utf16_slots_[i] != kNoTable)
                mem_free(reinterpret_cast<void *>(utf16_slots_[i]));
        mem_free(utf16_slots_);
        utf16_slots_ = nullptr;
    }
    for (auto &head : buckets_) {
        ByteMapCacheEntry *e = head;
        while (e != nullptr) {
            // The list is a ring, so the walk ends when the next entry is the head again. The link
            // is read before the entry is freed, and head keeps its value until the walk is over.
            ByteMapCacheEntry *next = e->next == head ? nullptr : e->next;
            mem_free(e->map);
            mem_free(e);
            e = next;
        }
        head = nullptr;
    }
    if (icu_ != nullptr) {
        icu_->Unload();
        mem_free(icu_);
        icu_ = nullptr;
    }
}

CharsetContext &cs_context() {
    static CharsetContext context;
    return context;
}

bool CharsetContext::IcuAvailable() const {
    // The order matters: the entry point is called only once a library is loaded and its table is
    // not marked incomplete.
    return icu_ != nullptr && icu_->handle != nullptr && !icu_->incomplete && icu_->OVXGetICUDataset() >= 2;
}

bool CharsetContext::IcuIncomplete() const { return icu_ != nullptr && icu_->handle != nullptr && icu_->incomplete; }

// ---- UTF-16 tables ----

const uint16_t *CharsetContext::Utf16Table(const CharsetDef *charset) {
    // Ids up to 55 index the 56 slots allocated below.
    if (charset == nullptr || charset->id > 55) return nullptr;
    if (utf16_slots_ == nullptr) {
        Lock lock(&mutex_);
        if (utf16_slots_ == nullptr) {
            auto *slots = static_cast<uintptr_t *>(mem_calloc(56 * sizeof(uintptr_t)));
            if (slots == nullptr) return nullptr;
            // The release store publishes the array only after its slots are zeroed, so a thread
            // that loads the pointer without the lock sees every slot as not built.
            __atomic_store_n(&utf16_slots_, slots, __ATOMIC_RELEASE);
        }
    }
    uintptr_t *slots = __atomic_load_n(&utf16_slots_, __ATOMIC_ACQUIRE);
    uintptr_t slot = __atomic_load_n(&slots[charset->id], __ATOMIC_ACQUIRE);
    if (slot == 0) {
        Lock lock(&mutex_);
        // Read again under the lock, since another thread may have filled the slot between the
        // first read and the lock.
        slot = slots[charset->id];
        if (slot == 0) {
            auto *table = static_cast<uint16_t *>(mem_try_alloc(512));
            // Running out of memory leaves the slot at 0, so a later call tries again; only a
            // failed derivation is recorded as kNoTable.
            if (table == nullptr) return nullptr;
            // The 512 bytes hold 256 units. The derivation writes units 128 to 255, and the loop
            // then maps 0 to 127 to themselves.
            if (SingleByteToUtf16(table + 128, charset)) {
                for (int i = 0; i < 128; ++i) table[i] = uint16_t(i);
                slot = reinterpret_cast<uintptr_t>(table);
            } else {
                mem_free(table);
                slot = kNoTable;
            }
            __atomic_store_n(&slots[charset->id], slot, __ATOMIC_RELEASE);
        }
    }
    return slot == kNoTable ? nullptr : reinterpret_cast<const uint16_t *>(slot);
}

bool CharsetContext::SingleByteToUtf16(uint16_t *units, const CharsetDef *charset) {
    if (charset == nullptr || !charset->single_byte()) return false;
    if (charset->byte_map != nullptr) {
        memcpy(units, charset->byte_map, 128 * sizeof(uint16_t));
        return true;
    }
    return IcuSingleByteToUtf16(units, charset);
}

// Converts the bytes 0x80 to 0xFF in one call and accepts the result only if all 128 were consumed
// and gave exactly 128 units. On failure units may be partly written.
bool CharsetContext::IcuSingleByteToUtf16(uint16_t *units, const CharsetDef *charset) {
    IcuStatus status = kIcuZeroError;
    IcuConverter *cnv = icu_->ucnv_open(cs_charset_name(charset, kSchemeIcu), &status);
    if (cnv == nullptr) return false;
    icu_->ucnv_setFallback(cnv, 1);
    IcuToUCallback old_cb;
    const void *old_ctx;
    icu_->ucnv_setToUCallBack(cnv, stop_to_u, nullptr, &old_cb, &old_ctx, &status);
    char in[128];
    for (int i = 0; i < 128; ++i) in[i] = char(0x80 + i);
    const char *src = in;
    IcuUChar *dst = units;
    icu_->ucnv_toUnicode(cnv, &dst, units + 128, &src, in + 128, nullptr, 1, &status);
    icu_->ucnv_close(cnv);
    // ICU reports warnings as negative values and errors as positive ones, so anything below 1
    // counts as success.
    return status < 1 && src == in + 128 && dst == units + 128;
}

// Goes from source bytes to UTF-16 and from there to target bytes. Each half must turn 128 items
// into exactly 128, otherwise positions in the map would no longer match byte values.
bool CharsetContext::IcuByteMap(uint8_t *map, const CharsetDef *target, const CharsetDef *source) {
    IcuStatus status = kIcuZeroError;
    IcuConverter *from = icu_->ucnv_open(cs_charset_name(source, kSchemeIcu), &status);
    // Shares status with the first open: ICU functions return at once when status already holds an
    // error, so one check covers both.
    IcuConverter *to = icu_->ucnv_open(cs_charset_name(target, kSchemeIcu), &status);
    bool ok = false;
    if (from != nullptr && to != nullptr && status < 1) {
        icu_->ucnv_setFallback(from, 1);
        icu_->ucnv_setFallback(to, 1);
        IcuToUCallback old_to;
        IcuFromUCallback old_from;
        const void *old_ctx;
        icu_->ucnv_setToUCallBack(from, stop_to_u, nullptr, &old_to, &old_ctx, &status);
        icu_->ucnv_setFromUCallBack(to, stop_from_u, nullptr, &old_from, &old_ctx, &status);
        char in[128];
        for (int i = 0; i < 128; ++i) in[i] = char(0x80 + i);
        IcuUChar units[128];
        const char *src = in;
        IcuUChar *dst = units;
        icu_->ucnv_toUnicode(from, &dst, units + 128, &src, in + 128, nullptr, 1, &status);
        if (status < 1 && src == in + 128 && dst == units + 128) {
            const IcuUChar *usrc = units;
            char *out = reinterpret_cast<char *>(map);
            icu_->ucnv_fromUnicode(to, &out, reinterpret_cast<char *>(map) + 128, &usrc, units + 128, nullptr, 1,
                                   &status);
            ok = status < 1 && usrc == units + 128 && out == reinterpret_cast<char *>(map) + 128;
        }
    }
    if (from != nullptr) icu_->ucnv_close(from);
    if (to != nullptr) icu_->ucnv_close(to);
    return ok;
}

// ---- byte maps ----

ByteMapCacheEntry *CharsetContext::ByteMap(const CharsetDef *target, const CharsetDef *source, bool use_file,
                                           bool use_second_source) {
    if (target == nullptr || source == nullptr || !target->single_byte() || !source->single_byte() || target == source)
        return nullptr;
    // The low five bits of the source id choose the bucket, so ids 5 and 37 share one and the
    // search must compare both source and target.
    ByteMapCacheEntry *&head = buckets_[source->id & 31];
    Lock lock(&mutex_);
    bool bucket_was_empty = head == nullptr;
    if (head != nullptr) {
        ByteMapCacheEntry *e = head;
        do {
            // An entry with a null map is a remembered failure. use_file is not part of the key,
            // so it counts only on the first request for a pair.
            if (e->source == source && e->target == target) return e->map ? e : nullptr;
            e = e->next;
        } while (e != head);
    }
    uint8_t found[128];
    bool have = use_file && ByteMapFromFile(found, target, source);
    // The second source never gives a map; it is kept so callers can name it.
    (void)use_second_source;
    // Every pair gets an ICU derivation, not only the first of its bucket: the
    // result is the same characters, and the byte map is the fast path.
    (void)bucket_was_empty;
    if (!have) have = IcuByteMap(found, target, source);
    auto *e = static_cast<ByteMapCacheEntry *>(mem_calloc(sizeof(ByteMapCacheEntry)));
    if (e == nullptr) return nullptr;
    e->source = source;
    e->target = target;
    if (have) {
        e->map = static_cast<uint8_t *>(alloc_or_die(256));
        for (int i = 0; i < 128; ++i) e->map[i] = uint8_t(i);
        memcpy(e->map + 128, found, 128);
    }
    if (head == nullptr) {
        e->prev = e->next = e;
    } else {
        // Inserts before the old head and then becomes the head. With A, B in the ring, adding C
        // sets C.next to A, C.prev to B, B.next to C and A.prev to C.
        e->next = head;
        e->prev = head->prev;
        head->prev->next = e;
        head->prev = e;
    }
    head = e;
    return e->map ? e : nullptr;
}

bool CharsetContext::ByteMapFromFile(uint8_t *map, const CharsetDef *target, const CharsetDef *source) {
    // Paths and names live on the heap: selecting a converter may run on a
    // small fiber stack.
    constexpr size_t kPath = 4097;
    // One block serves both buffers. The 256 bytes after the path hold the longest name a length
    // byte can describe, 255, plus its NUL.
    char *path = static_cast<char *>(mem_try_alloc(kPath + 256));
    if (path == nullptr) return false;
    char *name = path + kPath;  // one character-set name of the file, or the header
    FILE *f = nullptr;
    // A null map_file_ means search for the file, while an empty string means use none.
    if (map_file_ != nullptr) {
        if (map_file_[0] != 0) f = fopen(map_file_, "rb");
    } else if (locale_find_data_file("orvane.cvf", path, kPath)) {
        f = fopen(path, "rb");
    }
    if (f == nullptr) {
        mem_free(path);
        return false;
    }
    bool ok = false;
    // Runs once; each break leaves ok false and still reaches the close and free below.
    do {
        uint8_t b4[4];
        if (fread(b4, 1, 4, f) != 4) break;
        uint32_t matrix = read_le32(b4);
        int hlen = fgetc(f);
        if (hlen < 1) break;
        if (fread(name, 1, size_t(hlen), f) != size_t(hlen)) break;
        if (memmem(name, size_t(hlen), "version=2;", 10) == nullptr) break;
        if (fread(b4, 1, 4, f) != 4) break;
        uint32_t count = read_le32(b4);
        long src_index = -1, dst_index = -1;
        bool bad = false;
        // Stops once both names are found. The remaining names can stay unread because the matrix
        // is reached by absolute offset.
        for (uint32_t i = 0; i < count && (src_index < 0 || dst_index < 0); ++i) {
            int len = fgetc(f);
            if (len < 1 || fread(name, 1, size_t(len), f) != size_t(len)) {
                bad = true;
                break;
            }
            name[len] = 0;
            const CharsetDef *cs = cs_find_charset(name, kSchemeAny);
            if (cs == source && src_index < 0) src_index = long(i);
            if (cs == target && dst_index < 0) dst_index = long(i);
        }
        if (bad || src_index < 0 || dst_index < 0) break;
        // The matrix has one row per source and one column per target, four bytes a cell. With
        // matrix 1000, count 10, source 2 and target 3, the cell is at 1000 + 4 * 23 = 1092.
        uint64_t entry_at = uint64_t(matrix) + 4ull * (uint64_t(src_index) * count + uint64_t(dst_index));
        if (entry_at > 0x7fffffffull || fseek(f, long(entry_at), SEEK_SET) != 0) break;
        if (fread(b4, 1, 4, f) != 4) break;
        uint32_t entry = read_le32(b4);
        // The top two bits must not both be zero for the cell to give a map; the low 30 bits are
        // its file offset. 0x40000800 leads to offset 0x800.
        if ((entry >> 30) == 0) break;
        if (fseek(f, long(entry & 0x3fffffff), SEEK_SET) != 0) break;
        if (fread(map, 1, 128, f) != 128) break;
        ok = true;
    } while (false);
    fclose(f);
    mem_free(path);
    return ok;
}
