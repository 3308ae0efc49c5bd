// The ICU library the engine loads at run time, over the system's ICU. It
// exports the "_3_4"-suffixed entry points the engine looks up, forwarding to
// the installed release (converter names of the older release that were
// renamed since are mapped to their current names), and the extras of the
// product's build: bounded sort-key prefixes, single-byte comparison through
// a byte map, streaming case mapping, the dataset level and a collator open
// that reports locale fallbacks. Nothing here keeps state between calls.
#include <unicode/uchar.h>
#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ucol.h>
#include <unicode/uiter.h>
#include <unicode/uloc.h>
#include <unicode/ustring.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#define ORV_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

struct Renamed {
    const char *old_name;
    const char *new_name;
};
const Renamed kRenamed[] = {
#include "icu_renamed.inc"
};

// UTF-16 of a single-byte text through its 256-unit map.
std::vector<UChar> through_map(const UChar *map, const char *text, int32_t len) {
    std::vector<UChar> u(size_t(len > 0 ? len : 0));
    for (int32_t i = 0; i < len; ++i) u[size_t(i)] = map[(unsigned char)text[i]];
    return u;
}

std::vector<UChar> from_utf8(const char *text, int32_t len, UErrorCode *status) {
    std::vector<UChar> u(size_t(len > 0 ? len : 0) + 1);
    int32_t n = 0;
    u_strFromUTF8WithSub(u.data(), int32_t(u.size()), &n, text, len, 0xFFFD, nullptr, status);
    u.resize(U_SUCCESS(*status) ? size_t(n) : 0);
    return u;
}

// The key of text, without its closing zero byte, cut to size. With
// complete = 0 the text is only the start of a longer one: when the key does
// not fill the buffer, more text could still change it, which the status
// kNeedMoreText (8) tells the caller.
int32_t key_prefix(const UCollator *coll, const UChar *text, int32_t len, uint8_t *buf, int32_t size, int8_t complete,
                   UErrorCode *status) {
    if (U_FAILURE(*status)) return 0;
    if (coll == nullptr || size < 0 || (buf == nullptr && size > 0)) {
        *status = U_ILLEGAL_ARGUMENT_ERROR;
        return 0;
    }
    int32_t need = ucol_getSortKey(coll, text, len, nullptr, 0);
    std::vector<uint8_t> key(size_t(need > 0 ? need : 1));
    ucol_getSortKey(coll, text, len, key.data(), int32_t(key.size()));
    int32_t n = need > 0 ? need - 1 : 0;  // drop the closing zero
    if (n > size) n = size;
    if (n > 0) memcpy(buf, key.data(), size_t(n));
    if (!complete && n < size) *status = UErrorCode(8);  // the engine's "more text is needed"
    return n;
}

}  // namespace

// ---- converters ----

ORV_EXPORT UConverter *ucnv_open_3_4(const char *name, UErrorCode *status) {
    UErrorCode first = *status;
    UConverter *c = ucnv_open(name, status);
    if (c != nullptr || name == nullptr) return c;
    for (const Renamed &r : kRenamed) {
        if (strcmp(r.old_name, name) == 0) {
            *status = first;
            return ucnv_open(r.new_name, status);
        }
    }
    return nullptr;
}
ORV_EXPORT void ucnv_resetToUnicode_3_4(UConverter *c) { ucnv_resetToUnicode(c); }
ORV_EXPORT void ucnv_resetFromUnicode_3_4(UConverter *c) { ucnv_resetFromUnicode(c); }
ORV_EXPORT void ucnv_close_3_4(UConverter *c) { ucnv_close(c); }
ORV_EXPORT void ucnv_toUnicode_3_4(UConverter *c, UChar **target, const UChar *target_limit, const char **source,
                                   const char *source_limit, int32_t *offsets, UBool flush, UErrorCode *status) {
    ucnv_toUnicode(c, target, target_limit, source, source_limit, offsets, flush, status);
}
ORV_EXPORT void ucnv_fromUnicode_3_4(UConverter *c, char **target, const char *target_limit, const UChar **source,
                                     const UChar *source_limit, int32_t *offsets, UBool flush, UErrorCode *status) {
    ucnv_fromUnicode(c, target, target_limit, source, source_limit, offsets, flush, status);
}
ORV_EXPORT void ucnv_setFallback_3_4(UConverter *c, UBool on) { ucnv_setFallback(c, on); }
ORV_EXPORT void ucnv_setFromUCallBack_3_4(UConverter *c, UConverterFromUCallback action, const void *context,
                                          UConverterFromUCallback *old_action, const void **old_context,
                                          UErrorCode *status) {
    ucnv_setFromUCallBack(c, action, context, old_action, old_context, status);
}
ORV_EXPORT void ucnv_setToUCallBack_3_4(UConverter *c, UConverterToUCallback action, const void *context,
                                        UConverterToUCallback *old_action, const void **old_context,
                                        UErrorCode *status) {
    ucnv_setToUCallBack(c, action, context, old_action, old_context, status);
}

// ---- collators ----

ORV_EXPORT UCollator *ucol_open_3_4(const char *loc, UErrorCode *status) { return ucol_open(loc, status); }
ORV_EXPORT void ucol_close_3_4(UCollator *c) { ucol_close(c); }
ORV_EXPORT void ucol_setAttribute_3_4(UCollator *c, UColAttribute attr, UColAttributeValue value, UErrorCode *status) {
    ucol_setAttribute(c, attr, value, status);
}
ORV_EXPORT void ucol_setStrength_3_4(UCollator *c, UCollationStrength s) { ucol_setStrength(c, s); }
ORV_EXPORT UCollationResult ucol_strcoll_3_4(const UCollator *c, const UChar *a, int32_t alen, const UChar *b,
                                             int32_t blen) {
    return ucol_strcoll(c, a, alen, b, blen);
}
ORV_EXPORT UCollationResult ucol_strcollIter_3_4(const UCollator *c, UCharIterator *a, UCharIterator *b,
                                                 UErrorCode *status) {
    return ucol_strcollIter(c, a, b, status);
}
ORV_EXPORT UCollationResult ucol_strcollUTF8_3_4(const UCollator *c, const char *a, int32_t alen, const char *b,
                                                 int32_t blen, UErrorCode *status) {
    return ucol_strcollUTF8(c, a, alen, b, blen, status);
}
// The system ICU's own entry for a call this library only forwards, so the
// engine's comparisons reach ICU without the forwarding frame; none for any
// other name (the engine then keeps the forwarder).
ORV_EXPORT void *OVX_direct_entry(const char *name) {
    struct Direct {
        const char *name;
        void *entry;
    };
    static const Direct kDirect[] = {
        {"ucol_strcoll_3_4", reinterpret_cast<void *>(&ucol_strcoll)},
        {"ucol_strcollIter_3_4", reinterpret_cast<void *>(&ucol_strcollIter)},
        {"ucol_strcollUTF8_3_4", reinterpret_cast<void *>(&ucol_strcollUTF8)},
    };
    for (const Direct &d : kDirect)
        if (name != nullptr && std::strcmp(d.name, name) == 0) return d.entry;
    return nullptr;
}
ORV_EXPORT void uiter_setUTF8_3_4(UCharIterator *iter, const char *s, int32_t len) { uiter_setUTF8(iter, s, len); }

ORV_EXPORT int32_t ucol_getSortKeyPrefix(const UCollator *c, const UChar *text, int32_t len, uint8_t *buf, int32_t size,
                                         int8_t complete, UErrorCode *status) {
    if (len < 0) len = text ? u_strlen(text) : 0;
    return key_prefix(c, text, len, buf, size, complete, status);
}
ORV_EXPORT int32_t ucol_getSortKeyPrefixSBCS(const UCollator *c, const char *text, int32_t len, uint8_t *buf,
                                             int32_t size, const UChar *map, int8_t complete, UErrorCode *status) {
    if (map == nullptr) {
        *status = U_ILLEGAL_ARGUMENT_ERROR;
        return 0;
    }
    std::vector<UChar> u = through_map(map, text, len);
    return key_prefix(c, u.data(), int32_t(u.size()), buf, size, complete, status);
}
ORV_EXPORT int32_t ucol_getSortKeyPrefixUTF8(const UCollator *c, const char *text, int32_t len, uint8_t *buf,
                                             int32_t size, int8_t complete, UErrorCode *status) {
    std::vector<UChar> u = from_utf8(text, len, status);
    return key_prefix(c, u.data(), int32_t(u.size()), buf, size, complete, status);
}
ORV_EXPORT int32_t ucol_strcoll_sbcs(const UCollator *c, const UChar *map, const char *a, int32_t alen, const char *b,
                                     int32_t blen) {
    std::vector<UChar> ua = through_map(map, a, alen), ub = through_map(map, b, blen);
    return ucol_strcoll(c, ua.data(), int32_t(ua.size()), ub.data(), int32_t(ub.size()));
}

// Opens a collator. status1 is ICU's status, except that a locale ICU knows
// whose rules simply are the root rules (de, en_US) is not reported as the
// default locale: only a locale that ICU had to replace is a fallback
// (-128 when a parent locale answered, -127 when only the root did).
// status2 is -127 when a named locale was asked for and the root answered.
ORV_EXPORT UCollator *OVX_ucol_open(const char *loc, UErrorCode *status1, UErrorCode *status2) {
    UCollator *c = ucol_open(loc, status1);
    if (status2 != nullptr) *status2 = U_ZERO_ERROR;
    if (c == nullptr || U_FAILURE(*status1)) return c;
    bool named = loc != nullptr && loc[0] != 0 && strcmp(loc, "root") != 0;
    UErrorCode e = U_ZERO_ERROR;
    const char *valid = ucol_getLocaleByType(c, ULOC_VALID_LOCALE, &e);
    bool valid_is_root = U_FAILURE(e) || valid == nullptr || valid[0] == 0 || strcmp(valid, "root") == 0;
    if (*status1 == U_USING_DEFAULT_WARNING && named && !valid_is_root) {
        char canon[ULOC_FULLNAME_CAPACITY];
        UErrorCode ce = U_ZERO_ERROR;
        uloc_canonicalize(loc, canon, int32_t(sizeof canon), &ce);
        *status1 = (U_SUCCESS(ce) && strcmp(canon, valid) == 0) ? U_ZERO_ERROR : U_USING_FALLBACK_WARNING;
    }
    if (status2 != nullptr && named && valid_is_root) *status2 = U_USING_DEFAULT_WARNING;
    return c;
}

#ifndef ORV_ICU_SHIM_WITHOUT_DATASET
// Collation data is complete in the system's ICU.
ORV_EXPORT int32_t OVXGetICUDataset() { return 2; }
#endif

// ---- properties, case mapping, locales ----

ORV_EXPORT UBool u_isUAlphabetic_3_4(UChar32 c) { return u_isUAlphabetic(c); }
ORV_EXPORT int32_t u_getIntPropertyValue_3_4(UChar32 c, UProperty which) { return u_getIntPropertyValue(c, which); }
ORV_EXPORT UBool u_isWhitespace_3_4(UChar32 c) { return u_isWhitespace(c); }
ORV_EXPORT UBool u_isUWhiteSpace_3_4(UChar32 c) { return u_isUWhiteSpace(c); }
ORV_EXPORT int32_t u_strToLower_3_4(UChar *dest, int32_t cap, const UChar *src, int32_t len, const char *loc,
                                    UErrorCode *status) {
    return u_strToLower(dest, cap, src, len, loc, status);
}
ORV_EXPORT int32_t u_strToUpper_3_4(UChar *dest, int32_t cap, const UChar *src, int32_t len, const char *loc,
                                    UErrorCode *status) {
    return u_strToUpper(dest, cap, src, len, loc, status);
}
ORV_EXPORT int32_t uloc_canonicalize_3_4(const char *loc, char *name, int32_t cap, UErrorCode *status) {
    return uloc_canonicalize(loc, name, cap, status);
}

namespace {

typedef int32_t (*ReadFn)(void *stream, UChar *buf, int32_t bytes);
typedef int32_t (*WriteFn)(void *stream, const UChar *buf, int32_t bytes);

// Reads the whole UTF-16 text through `read`, maps its case and writes the
// result through `write`. Returns the number of bytes written.
int32_t map_case(bool upper, WriteFn write, void *out, ReadFn read, void *in, const char *loc, UErrorCode *status) {
    if (U_FAILURE(*status)) return 0;
    if (write == nullptr || read == nullptr) {
        *status = U_ILLEGAL_ARGUMENT_ERROR;
        return 0;
    }
    std::vector<UChar> text;
    UChar chunk[512];
    size_t bytes = 0;
    for (;;) {
        int32_t n = read(in, chunk, int32_t(sizeof chunk));
        if (n <= 0) break;
        text.resize((bytes + size_t(n) + 1) / 2);
        memcpy(reinterpret_cast<char *>(text.data()) + bytes, chunk, size_t(n));
        bytes += size_t(n);
    }
    text.resize(bytes / 2);  // an odd last byte is not a unit
    if (text.empty()) return 0;
    std::vector<UChar> dest(text.size() + 16);
    auto run = [&](UErrorCode *st) {
        return upper ? u_strToUpper(dest.data(), int32_t(dest.size()), text.data(), int32_t(text.size()), loc, st)
                     : u_strToLower(dest.data(), int32_t(dest.size()), text.data(), int32_t(text.size()), loc, st);
    };
    UErrorCode st = U_ZERO_ERROR;
    int32_t len = run(&st);
    if (st == U_BUFFER_OVERFLOW_ERROR) {
        dest.resize(size_t(len));
        st = U_ZERO_ERROR;
        len = run(&st);
    }
    if (U_FAILURE(st)) {
        *status = st;
        return 0;
    }
    int32_t total = len * 2, done = 0;
    const char *p = reinterpret_cast<const char *>(dest.data());
    while (done < total) {
        int32_t n = write(out, reinterpret_cast<const UChar *>(p + done), total - done);
        if (n <= 0) {
            *status = U_BUFFER_OVERFLOW_ERROR;
            break;
        }
        done += n;
    }
    return done;
}

}  // namespace

ORV_EXPORT int32_t OVX_strToUpper(WriteFn write, void *out, ReadFn read, void *in, const char *loc,
                                  UErrorCode *status) {
    return map_case(true, write, out, read, in, loc, status);
}
ORV_EXPORT int32_t OVX_strToLower(WriteFn write, void *out, ReadFn read, void *in, const char *loc,
                                  UErrorCode *status) {
    return map_case(false, write, out, read, in, loc, status);
}
