// The entry-point table of the run-time loaded ICU library. Every entry is
// either the library's symbol (looked up by its "_3_4"-suffixed name, or the
// plain name for the extras of the product's build) or a stub that behaves
// like a failing ICU call, so callers never test for null. The table is
// written only by Load, while the character-set context is built, and is
// read-only afterwards.
#pragma once
#include "utils/locale/icu_api.h"

struct IcuEntryTable {
    IcuFn_ucnv_open ucnv_open;                                  // 0
    IcuFn_ucnv_reset ucnv_resetToUnicode;                       // 1
    IcuFn_ucnv_reset ucnv_resetFromUnicode;                     // 2
    IcuFn_ucnv_close ucnv_close;                                // 3
    IcuFn_ucnv_toUnicode ucnv_toUnicode;                        // 4
    IcuFn_ucnv_fromUnicode ucnv_fromUnicode;                    // 5
    IcuFn_ucnv_setFallback ucnv_setFallback;                    // 6
    IcuFn_ucol_open ucol_open;                                  // 7
    IcuFn_ucol_close ucol_close;                                // 8
    IcuFn_ucol_setAttribute ucol_setAttribute;                  // 9
    IcuFn_ucol_setStrength ucol_setStrength;                    // 10
    IcuFn_ucol_getSortKeyPrefix ucol_getSortKeyPrefix;          // 11
    IcuFn_ucol_getSortKeyPrefixSBCS ucol_getSortKeyPrefixSBCS;  // 12
    IcuFn_ucol_getSortKeyPrefixUTF8 ucol_getSortKeyPrefixUTF8;  // 13
    IcuFn_u_isProp u_isUAlphabetic;                             // 14
    IcuFn_u_getIntPropertyValue u_getIntPropertyValue;          // 15
    IcuFn_u_isProp u_isWhitespace;                              // 16
    IcuFn_uiter_setUTF8 uiter_setUTF8;                          // 17
    IcuFn_ucol_strcoll ucol_strcoll;                            // 18
    IcuFn_ucol_strcoll_sbcs ucol_strcoll_sbcs;                  // 19
    IcuFn_ucol_strcollIter ucol_strcollIter;                    // 20
    IcuFn_OVX_strCase OVX_strToUpper;                           // 21
    IcuFn_OVX_strCase OVX_strToLower;                           // 22
    IcuFn_u_strCase u_strToLower;                               // 23
    IcuFn_u_strCase u_strToUpper;                               // 24
    IcuFn_uloc_canonicalize uloc_canonicalize;                  // 25
    IcuFn_OVXGetICUDataset OVXGetICUDataset;                    // 26
    IcuFn_ucnv_setFromUCallBack ucnv_setFromUCallBack;          // 27
    IcuFn_ucnv_setToUCallBack ucnv_setToUCallBack;              // 28
    IcuFn_u_isProp u_isUWhiteSpace;                             // 29
    IcuFn_OVX_ucol_open OVX_ucol_open;                          // 30
    IcuFn_ucol_strcollUTF8 ucol_strcollUTF8;                    // 31
    int32_t incomplete;                                         // 1: the library was loaded but a name was missing
    void *handle;                                               // null when the library could not be loaded

    // Finds the library through the installation file search and fills every
    // entry. `path_override` (tests) names the file to load instead; an empty
    // text means "no library".
    void Load(const char *path_override = nullptr);
    void *Lookup(const char *name, void *stub);
    void Unload();
};

enum : int { kIcuEntryCount = 32 };

// "liborvicu_r.so" in a threaded process, else "liborvicu.so".
const char *icu_library_name();
