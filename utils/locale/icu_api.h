// The slice of the ICU library's C interface that the engine calls, declared
// here because the library is loaded at run time and never linked: opaque
// handles, the error and callback types, and one function-pointer type per
// entry of IcuEntryTable. The layouts are those of ICU's public C headers
// (stable across releases); the extras of the product's ICU build are the
// OVX_/SortKeyPrefix/strcoll_sbcs entries.
#pragma once
#include <cstdint>

typedef uint16_t IcuUChar;
typedef int32_t IcuStatus;  // <= 0 success or warning, > 0 error
struct IcuConverter;        // UConverter
struct IcuCollator;         // UCollator

enum : IcuStatus {
    kIcuZeroError = 0,
    kIcuMissingResource = 2,
    kIcuInvalidCharFound = 10,
    kIcuTruncatedCharFound = 11,
    kIcuIllegalCharFound = 12,
    kIcuBufferOverflow = 15,
    kIcuUsingFallbackWarning = -128,
    kIcuUsingDefaultWarning = -127,
    // Status of a bounded sort-key prefix: the text ended before the key did.
    kIcuNeedMoreText = 8,
};

// Callback reasons.
enum : int32_t { kIcuUnassigned = 0, kIcuIllegal = 1, kIcuIrregular = 2, kIcuReset = 3, kIcuClose = 4, kIcuClone = 5 };

struct IcuToUnicodeArgs {  // UConverterToUnicodeArgs
    uint16_t size;
    int8_t flush;
    IcuConverter *converter;
    const char *source;
    const char *sourceLimit;
    IcuUChar *target;
    const IcuUChar *targetLimit;
    int32_t *offsets;
};

struct IcuFromUnicodeArgs {  // UConverterFromUnicodeArgs
    uint16_t size;
    int8_t flush;
    IcuConverter *converter;
    const IcuUChar *source;
    const IcuUChar *sourceLimit;
    char *target;
    const char *targetLimit;
    int32_t *offsets;
};

typedef void (*IcuToUCallback)(const void *context, IcuToUnicodeArgs *args, const char *units, int32_t length,
                               int32_t reason, IcuStatus *status);
typedef void (*IcuFromUCallback)(const void *context, IcuFromUnicodeArgs *args, const IcuUChar *units, int32_t length,
                                 int32_t code_point, int32_t reason, IcuStatus *status);

// UCharIterator is 88 bytes on 32-bit targets; callers only hand its storage on.
struct IcuCharIterator {
    alignas(8) unsigned char opaque[128];
};

// Case-mapping streams of OVX_strToUpper/OVX_strToLower: the read callback
// fills up to `bytes` bytes of UTF-16 text and returns how many it gave (0 at
// the end); the write callback takes `bytes` bytes and returns how many it took.
typedef int32_t (*IcuReadFn)(void *stream, IcuUChar *buf, int32_t bytes);
typedef int32_t (*IcuWriteFn)(void *stream, const IcuUChar *buf, int32_t bytes);

extern "C" {
typedef IcuConverter *(*IcuFn_ucnv_open)(const char *name, IcuStatus *status);
typedef void (*IcuFn_ucnv_reset)(IcuConverter *cnv);
typedef void (*IcuFn_ucnv_close)(IcuConverter *cnv);
typedef void (*IcuFn_ucnv_toUnicode)(IcuConverter *cnv, IcuUChar **target, const IcuUChar *target_limit,
                                     const char **source, const char *source_limit, int32_t *offsets, int8_t flush,
                                     IcuStatus *status);
typedef void (*IcuFn_ucnv_fromUnicode)(IcuConverter *cnv, char **target, const char *target_limit,
                                       const IcuUChar **source, const IcuUChar *source_limit, int32_t *offsets,
                                       int8_t flush, IcuStatus *status);
typedef void (*IcuFn_ucnv_setFallback)(IcuConverter *cnv, int8_t use_fallback);
typedef IcuCollator *(*IcuFn_ucol_open)(const char *locale, IcuStatus *status);
typedef void (*IcuFn_ucol_close)(IcuCollator *coll);
typedef void (*IcuFn_ucol_setAttribute)(IcuCollator *coll, int32_t attr, int32_t value, IcuStatus *status);
typedef void (*IcuFn_ucol_setStrength)(IcuCollator *coll, int32_t strength);
typedef int32_t (*IcuFn_ucol_getSortKeyPrefix)(const IcuCollator *coll, const IcuUChar *text, int32_t len, uint8_t *buf,
                                               int32_t size, int8_t complete, IcuStatus *status);
typedef int32_t (*IcuFn_ucol_getSortKeyPrefixSBCS)(const IcuCollator *coll, const char *text, int32_t len, uint8_t *buf,
                                                   int32_t size, const IcuUChar *map, int8_t complete,
                                                   IcuStatus *status);
typedef int32_t (*IcuFn_ucol_getSortKeyPrefixUTF8)(const IcuCollator *coll, const char *text, int32_t len, uint8_t *buf,
                                                   int32_t size, int8_t complete, IcuStatus *status);
typedef int8_t (*IcuFn_u_isProp)(int32_t c);
typedef int32_t (*IcuFn_u_getIntPropertyValue)(int32_t c, int32_t which);
typedef void (*IcuFn_uiter_setUTF8)(IcuCharIterator *iter, const char *s, int32_t len);
typedef int32_t (*IcuFn_ucol_strcoll)(const IcuCollator *coll, const IcuUChar *a, int32_t alen, const IcuUChar *b,
                                      int32_t blen);
typedef int32_t (*IcuFn_ucol_strcollUTF8)(const IcuCollator *coll, const char *a, int32_t alen, const char *b,
                                          int32_t blen, IcuStatus *status);
typedef int32_t (*IcuFn_ucol_strcoll_sbcs)(const IcuCollator *coll, const IcuUChar *map, const char *a, int32_t alen,
                                           const char *b, int32_t blen);
typedef int32_t (*IcuFn_ucol_strcollIter)(const IcuCollator *coll, IcuCharIterator *a, IcuCharIterator *b,
                                          IcuStatus *status);
typedef int32_t (*IcuFn_OVX_strCase)(IcuWriteFn write, void *out, IcuReadFn read, void *in, const char *locale,
                                     IcuStatus *status);
typedef int32_t (*IcuFn_u_strCase)(IcuUChar *dest, int32_t dest_cap, const IcuUChar *src, int32_t src_len,
                                   const char *locale, IcuStatus *status);
typedef int32_t (*IcuFn_uloc_canonicalize)(const char *locale, char *name, int32_t cap, IcuStatus *status);
typedef int32_t (*IcuFn_OVXGetICUDataset)();
typedef void (*IcuFn_ucnv_setFromUCallBack)(IcuConverter *cnv, IcuFromUCallback action, const void *context,
                                            IcuFromUCallback *old_action, const void **old_context, IcuStatus *status);
typedef void (*IcuFn_ucnv_setToUCallBack)(IcuConverter *cnv, IcuToUCallback action, const void *context,
                                          IcuToUCallback *old_action, const void **old_context, IcuStatus *status);
typedef IcuCollator *(*IcuFn_OVX_ucol_open)(const char *locale, IcuStatus *status1, IcuStatus *status2);
}
