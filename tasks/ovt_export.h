// Marks the C interface of liborvtasks. Everything else in the library is
// compiled with hidden visibility; only declarations carrying OVT_API are
// exported, with C linkage, so the dynamic symbol table holds exactly the
// OS_, ut_, sysv_ and UnixForkProtection_ names and the thread-tracking
// calls, and no C++ internals.
#pragma once

#ifdef __cplusplus
#define OVT_EXTERN_C extern "C"
#else
#define OVT_EXTERN_C
#endif

#define OVT_API OVT_EXTERN_C __attribute__((visibility("default")))
