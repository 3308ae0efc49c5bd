// The calls between the engine and an archive backup library, as a library
// sees them: the records handed over (information block, error record,
// query record) and the entry points by name. A library is a shared object
// named "lib" + prefix + "br.so" that exports the kml_ functions with C
// linkage; this header holds only plain C types so a library needs nothing
// else of the engine.
//
// kml_open(device index, info, mode 1 write / 0 read, error, 0) -> handle, 0 failure
// kml_write / kml_read(handle, data, length, error, 0) -> 0 success
// kml_close(handle, status 0 after success / -1 after failure, error, 0)
// kml_queryapi(query record): version 0x20001 at its start, product text at 8
// optional: kml_defineapi(0x20001, 0x20001, error, {2048, 0x80000}) -> 0 accepted,
//   kml_register_info_callback, kml_register_format_string,
//   kml_register_cancelled, kml_get_last_error, InitKmlBackupDLL (nonzero:
//   ready), FiniKmlBackupDLL.
#pragma once
#include <stdint.h>

#define KML_INTERFACE_VERSION 0x20001u

#ifdef __cplusplus
extern "C" {
#endif

// What the library tells of a failure: the text's length, then the text.
typedef struct kml_error_record {
    uint32_t length;
    char text[1024];
} kml_error_record;

// Handed to every open call (180 bytes on the 32-bit target).
typedef struct kml_info_block {
    uint32_t device_count;
    uint32_t kind;  // full 1, incremental 3, since full 4, database files 5, log only 0
    uint32_t zero;
    char server_name[30];
    char server_name2[30];
    char db_name[30];
    char language[30];
    char charset[32];
    uint32_t date;         // days since 1900-01-01
    uint32_t time;         // minute of the day x 18000
    char **device_texts;   // one per device
    uint32_t *device_words;  // one per device, each 1024
} kml_info_block;

typedef struct kml_query_record {
    uint32_t version;
    uint32_t reserved;
    char product[256];
} kml_query_record;

typedef void *(*kml_open_fn)(uint32_t device, kml_info_block *info, uint32_t mode, kml_error_record *error,
                             uint32_t zero);
typedef int (*kml_write_fn)(void *handle, const void *data, uint32_t length, kml_error_record *error, uint32_t zero);
typedef int (*kml_read_fn)(void *handle, void *buffer, uint32_t length, kml_error_record *error, uint32_t zero);
typedef int (*kml_close_fn)(void *handle, int status, kml_error_record *error, uint32_t zero);
typedef void (*kml_queryapi_fn)(kml_query_record *record);
typedef int (*kml_defineapi_fn)(uint32_t version, uint32_t wanted, kml_error_record *error, uint32_t *words);
// The engine's texts for a library: formats numbered message message_id
// with its arguments (texts, the list ending in a null pointer; placeholder
// n takes element n - 1) into out (size bytes, NUL-terminated) and answers
// the length; an unknown message gives an empty text and 0.
typedef uint32_t (*kml_format_string_cb)(uint32_t message_id, const char *const *arguments, char *out,
                                         uint32_t size);
typedef int (*kml_info_cb)(void *data, uint32_t a, uint32_t b, uint32_t c);
typedef int (*kml_cancelled_cb)(void);
typedef void (*kml_register_format_string_fn)(kml_format_string_cb callback);
typedef void (*kml_register_info_callback_fn)(kml_info_cb callback);
typedef void (*kml_register_cancelled_fn)(kml_cancelled_cb callback);
typedef const char *(*kml_get_last_error_fn)(void);
typedef char (*kml_init_fn)(void);
typedef void (*kml_fini_fn)(void);

#ifdef __cplusplus
}
#endif
