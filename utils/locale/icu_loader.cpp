// Loading the ICU library at run time and filling the entry table. Each entry
// is looked up by name; a missing library or name leaves a stub that fails
// like ICU would (status 2, missing resource), so callers never test for null
// and learn from CharsetContext::IcuAvailable whether ICU can be used. The
// comparisons the library only forwards are then pointed at ICU's own
// entries when the library hands them out.
#include <dlfcn.h>

#include <cstring>
#include <type_traits>

#include "utils/containers/mem_alloc.h"
#include "utils/locale/icu_entries.h"
#include "utils/locale/install_search.h"

namespace {

// Overwrites whatever status the caller passed in, even an earlier failure, and accepts a null
// pointer because some callers may not ask for a status.
void set_missing(IcuStatus *s) {
    if (s != nullptr) *s = kIcuMissingResource;
}

// The stubs, in table order.
IcuConverter *stub_ucnv_open(const char *, IcuStatus *s) {
    set_missing(s);
    return nullptr;
}
void stub_ucnv_reset(IcuConverter *) {}
void stub_ucnv_close(IcuConverter *) {}
// Neither the source nor the target pointer moves, so a conversion loop over this stub has to stop
// on the status; waiting for progress would never end.
void stub_ucnv_toUnicode(IcuConverter *, IcuUChar **, const IcuUChar *, const char **, const char *, int32_t *, int8_t,
                         IcuStatus *s) {
    set_missing(s);
}
void stub_ucnv_fromUnicode(IcuConverter *, char **, const char *, const IcuUChar **, const IcuUChar *, int32_t *,
                           int8_t, IcuStatus *s) {
    set_missing(s);
}
void stub_ucnv_setFallback(IcuConverter *, int8_t) {}
IcuCollator *stub_ucol_open(const char *, IcuStatus *s) {
    set_missing(s);
    return nullptr;
}
void stub_ucol_close(IcuCollator *) {}
void stub_ucol_setAttribute(IcuCollator *, int32_t, int32_t, IcuStatus *s) { set_missing(s); }
void stub_ucol_setStrength(IcuCollator *, int32_t) {}
int32_t stub_prefix(const IcuCollator *, const IcuUChar *, int32_t, uint8_t *, int32_t, int8_t, IcuStatus *s) {
    set_missing(s);
    return 0;
}
int32_t stub_prefix_sbcs(const IcuCollator *, const char *, int32_t, uint8_t *, int32_t, const IcuUChar *, int8_t,
                         IcuStatus *s) {
    set_missing(s);
    return 0;
}
int32_t stub_prefix_utf8(const IcuCollator *, const char *, int32_t, uint8_t *, int32_t, int8_t, IcuStatus *s) {
    set_missing(s);
    return 0;
}
// Answers "no" for every code point. There is no status parameter, so the result looks the same as
// a genuine negative answer.
int8_t stub_is_prop(int32_t) { return 0; }
int32_t stub_int_prop(int32_t, int32_t) { return 0; }
void stub_uiter_setUTF8(IcuCharIterator *, const char *, int32_t) {}
// With no status to fail through, this reports "less" whatever the texts are: comparing a with b
// and b with a both give -1, and so do equal texts. The result is therefore no usable ordering,
// and availability has to be checked before comparing.
int32_t stub_strcoll(const IcuCollator *, const IcuUChar *, int32_t, const IcuUChar *, int32_t) { return -1; }
int32_t stub_strcoll_sbcs(const IcuCollator *, const IcuUChar *, const char *, int32_t, const char *, int32_t) {
    return -1;
}
int32_t stub_strcollIter(const IcuCollator *, IcuCharIterator *, IcuCharIterator *, IcuStatus *s) {
    set_missing(s);
    return -1;
}
// Neither callback is called, so no input is consumed and no output is produced; the 0 is the
// count of bytes written.
int32_t stub_ovx_case(IcuWriteFn, void *, IcuReadFn, void *, const char *, IcuStatus *s) {
    set_missing(s);
    return 0;
}
int32_t stub_u_case(IcuUChar *, int32_t, const IcuUChar *, int32_t, const char *, IcuStatus *s) {
    set_missing(s);
    return 0;
}
int32_t stub_canonicalize(const char *, char *, int32_t, IcuStatus *s) {
    set_missing(s);
    return 0;
}
int32_t stub_dataset() { return 0; }
// The two callback setters leave the status and the old-action outputs untouched, so a caller that
// reads those outputs must have initialised them itself.
void stub_set_from_cb(IcuConverter *, IcuFromUCallback, const void *, IcuFromUCallback *, const void **, IcuStatus *) {}
void stub_set_to_cb(IcuConverter *, IcuToUCallback, const void *, IcuToUCallback *, const void **, IcuStatus *) {}
int32_t stub_strcollUTF8(const IcuCollator *, const char *, int32_t, const char *, int32_t, IcuStatus *s) {
    set_missing(s);
    return -1;
}
// Only the first status reports the failure; the second keeps the value the caller gave it.
IcuCollator *stub_ovx_ucol_open(const char *, IcuStatus *s1, IcuStatus *) {
    set_missing(s1);
    return nullptr;
}

// Turns the object pointer from dlsym into a function pointer by copying its bytes, which avoids a
// direct cast between the two kinds. The assertion stops the build on a platform where their sizes
// differ.
template <class F>
F as(void *p) {
    F f;
    static_assert(sizeof f == sizeof p);
    memcpy(&f, &p, sizeof f);
    return f;
}
// The inverse of as, letting a stub travel through Lookup as a plain pointer. The signature is
// lost on the way, so the compiler will not notice a stub whose parameters differ from its table
// field.
template <class F>
void *raw(F f) {
    void *p;
    memcpy(&p, &f, sizeof p);
    return p;
}

}  // namespace

// The choice is made once, on the first call, and kept for the life of the process.
const char *icu_library_name() {
    // Threaded when pthread_self is present in the process and answers.
    static const bool threaded = [] {
        void *sym = dlsym(RTLD_DEFAULT, "pthread_self");
        if (sym == nullptr) return false;
        auto self = as<unsigned long (*)()>(sym);
        return self() != 0;
    }();
    return threaded ? "liborvicu_r.so" : "liborvicu.so";
}

// Without a library the stub is returned and incomplete stays 0; the flag is raised only when a
// loaded library lacks the name. One missing name is enough to set it, and the remaining entries
// are still filled.
void *IcuEntryTable::Lookup(const char *name, void *stub) {
    if (handle == nullptr) return stub;
    void *sym = dlsym(handle, name);
    if (sym == nullptr) {
        incomplete = 1;
        return stub;
    }
    return sym;
}

// The handle must be settled before the entries are filled, since Lookup reads it. It is reset
// here without being closed, so a loaded table goes through Unload before another Load.
void IcuEntryTable::Load(const char *path_override) {
    incomplete = 0;
    handle = nullptr;
    if (path_override != nullptr) {
        // RTLD_NOW makes unresolved functions fail here, leaving a null handle and a table of
        // stubs, instead of at a later call. RTLD_LOCAL keeps the library's symbols out of the
        // global scope, so they are reached through the handle.
        if (path_override[0] != 0) handle = dlopen(path_override, RTLD_NOW | RTLD_LOCAL);
    } else if (char *path = static_cast<char *>(mem_try_alloc(4097))) {  // not on a small stack
        if (locale_find_code_file(icu_library_name(), path, 4097)) handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        mem_free(path);
    }
// The field's own type drives the conversion, so an entry needs only its field, symbol name and
// stub.
#define ORV_ICU_ENTRY(field, name, stub) field = as<decltype(field)>(Lookup(name, raw(stub)))
    ORV_ICU_ENTRY(ucnv_open, "ucnv_open_3_4", stub_ucnv_open);
    ORV_ICU_ENTRY(ucnv_resetToUnicode, "ucnv_resetToUnicode_3_4", stub_ucnv_reset);
    ORV_ICU_ENTRY(ucnv_resetFromUnicode, "ucnv_resetFromUnicode_3_4", stub_ucnv_reset);
    ORV_ICU_ENTRY(ucnv_close, "ucnv_close_3_4", stub_ucnv_close);
    ORV_ICU_ENTRY(ucnv_toUnicode, "ucnv_toUnicode_3_4", stub_ucnv_toUnicode);
    ORV_ICU_ENTRY(ucnv_fromUnicode, "ucnv_fromUnicode_3_4", stub_ucnv_fromUnicode);
    ORV_ICU_ENTRY(ucnv_setFallback, "ucnv_setFallback_3_4", stub_ucnv_setFallback);
    ORV_ICU_ENTRY(ucol_open, "ucol_open_3_4", stub_ucol_open);
    ORV_ICU_ENTRY(ucol_close, "ucol_close_3_4", stub_ucol_close);
    ORV_ICU_ENTRY(ucol_setAttribute, "ucol_setAttribute_3_4", stub_ucol_setAttribute);
    ORV_ICU_ENTRY(ucol_setStrength, "ucol_setStrength_3_4", stub_ucol_setStrength);
    ORV_ICU_ENTRY(ucol_getSortKeyPrefix, "ucol_getSortKeyPrefix", stub_prefix);
    ORV_ICU_ENTRY(ucol_getSortKeyPrefixSBCS, "ucol_getSortKeyPrefixSBCS", stub_prefix_sbcs);
    ORV_ICU_ENTRY(ucol_getSortKeyPrefixUTF8, "ucol_getSortKeyPrefixUTF8", stub_prefix_utf8);
    ORV_ICU_ENTRY(u_isUAlphabetic, "u_isUAlphabetic_3_4", stub_is_prop);
    ORV_ICU_ENTRY(u_getIntPropertyValue, "u_getIntPropertyValue_3_4", stub_int_prop);
    ORV_ICU_ENTRY(u_isWhitespace, "u_isWhitespace_3_4", stub_is_prop);
    ORV_ICU_ENTRY(uiter_setUTF8, "uiter_setUTF8_3_4", stub_uiter_setUTF8);
    ORV_ICU_ENTRY(ucol_strcoll, "ucol_strcoll_3_4", stub_strcoll);
    ORV_ICU_ENTRY(ucol_strcoll_sbcs, "ucol_strcoll_sbcs", stub_strcoll_sbcs);
    ORV_ICU_ENTRY(ucol_strcollIter, "ucol_strcollIter_3_4", stub_strcollIter);
    ORV_ICU_ENTRY(OVX_strToUpper, "OVX_strToUpper", stub_ovx_case);
    ORV_ICU_ENTRY(OVX_strToLower, "OVX_strToLower", stub_ovx_case);
    ORV_ICU_ENTRY(u_strToLower, "u_strToLower_3_4", stub_u_case);
    ORV_ICU_ENTRY(u_strToUpper, "u_strToUpper_3_4", stub_u_case);
    ORV_ICU_ENTRY(uloc_canonicalize, "uloc_canonicalize_3_4", stub_canonicalize);
    ORV_ICU_ENTRY(OVXGetICUDataset, "OVXGetICUDataset", stub_dataset);
    ORV_ICU_ENTRY(ucnv_setFromUCallBack, "ucnv_setFromUCallBack_3_4", stub_set_from_cb);
    ORV_ICU_ENTRY(ucnv_setToUCallBack, "ucnv_setToUCallBack_3_4", stub_set_to_cb);
    ORV_ICU_ENTRY(u_isUWhiteSpace, "u_isUWhiteSpace_3_4", stub_is_prop);
    ORV_ICU_ENTRY(OVX_ucol_open, "OVX_ucol_open", stub_ovx_ucol_open);
    ORV_ICU_ENTRY(ucol_strcollUTF8, "ucol_strcollUTF8_3_4", stub_strcollUTF8);
#undef ORV_ICU_ENTRY
    // The comparisons the library only forwards go straight to ICU when it
    // hands out ICU's own entries (one indirect call fewer per comparison).
    void *direct_sym = handle != nullptr ? dlsym(handle, "OVX_direct_entry") : nullptr;
    // This symbol is optional: it is fetched with dlsym directly and not through Lookup, so its
    // absence does not mark the table incomplete.
    if (direct_sym != nullptr) {
        auto direct = as<void *(*)(const char *)>(direct_sym);
        auto take = [&](auto &field, const char *name) {
            // A null answer keeps the entry assigned above, which is why this step has to follow
            // the table fill.
            if (void *entry = direct(name)) field = as<std::remove_reference_t<decltype(field)>>(entry);
        };
        // ucol_strcoll_sbcs is not redirected, because the library does work of its own there,
        // converting both texts through the byte map before comparing.
        take(ucol_strcoll, "ucol_strcoll_3_4");
        take(ucol_strcollIter, "ucol_strcollIter_3_4");
        take(ucol_strcollUTF8, "ucol_strcollUTF8_3_4");
    }
}

// Only the handle is cleared. The entries keep their old addresses, so nothing may call through
// the table until Load has filled it again. A second call does nothing.
void IcuEntryTable::Unload() {
    if (handle != nullptr) dlclose(handle);
    handle = nullptr;
}
