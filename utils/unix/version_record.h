// The version record every module of the system carries: its name and the
// product version. A module announces its record once, when it is loaded or
// started; the announcement prints one line to standard error only when
// ORVIX_VERSION_INFO is set (to anything), and is silent otherwise.
#pragma once

struct a_version_record {
    const char *module;   // file name of the module, e.g. "liborvtasks.so"
    const char *version;  // product version, ORV_PRODUCT_VERSION for every module
};

// The one product version all modules share.
#define ORV_PRODUCT_VERSION "10.0.1.3715"

// Prints "<module> version <version> (32-bit x86)" and a newline to
// standard error when ORVIX_VERSION_INFO is set. Returns 1 when it printed.
int version_record_announce(const a_version_record *record);
