// The process and machine environment: operating system and processor,
// memory and address-space limits, process ids, mounts, device kinds and
// physical disks, the terminal's key-at-a-time mode, the locale from the
// environment, and diagnostic files in a chosen directory.
// Contract: plain queries over the C library, /proc and /etc; nothing
// throws. Memory figures are 64-bit byte counts; a figure that could not be
// read is the negated page size. Texts are cut to the caller's buffer and
// always terminated. The few cached values are filled once, under a lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

struct a_timestamp;

struct os_processor_row {
    int number;
    const char *name;
    bool big_endian;
};
extern const os_processor_row os_processor_table[8];

// Operating system and processor.
void os_system_name(char *buffer, size_t size, int *status);
void os_system_name_long(char *buffer, size_t size);
void os_build_processor(char *buffer, size_t size);
void os_processor_from_cpu(char *buffer, size_t size);
void os_processor_from_uname(char *buffer, size_t size);
// The processor name for a uname machine text (null: the build's name).
const char *os_processor_for_machine(const char *machine);
bool os_platform_compatible(const char *platform_text, const char *os_text, bool *known);
// The class of the processor architecture a word ends with (a name of
// os_processor_table): 1 for big-endian processors, 0 for the others; *known
// false (answer 0) when the word ends with no name of the table.
int platform_arch_class(const char *word, bool *known);

// Memory and limits, in bytes. Totals come from /proc/meminfo when it is
// readable, else from sysinfo through os_memory_figure.
int64_t os_page_size();
int64_t os_total_memory();
int64_t os_total_swap();
int64_t os_free_swap();
int64_t os_free_memory();
int64_t os_process_resident();
int64_t os_address_space_limit();
int64_t os_cache_address_space();
// A sysinfo figure in bytes: raw * unit (unit 0 counts as 1) in 64 bits on
// kernel 2.4 and later; the raw figure on older kernels; when the kernel
// version is unknown (kernel_major < 0) the raw figure, or the negated page
// size for 0.
int64_t os_memory_figure(uint64_t raw, uint32_t unit, int kernel_major, int kernel_minor);
// The MemFree: plus Cached: figures of a meminfo text, in bytes; -1 when
// neither line is there.
int64_t os_meminfo_free(const char *text);
// The address-space rule: soft limit, capped at 2147352576 (0 counts as
// unlimited), and a non-zero hard limit below that wins.
int64_t os_address_space_from(uint64_t soft, uint64_t hard, bool ok);

// Process ids.
int os_cached_pid();
void os_set_signal_owner_pid();
int os_signal_owner_pid();
void os_remember_main_pid();
int os_main_pid();
int os_enable_async_signals(int fd);

// Files, disks and devices. Device kinds:
enum : int {
    OS_DEV_UNRESOLVED = 0,
    OS_DEV_UNKNOWN = 1,
    OS_DEV_CD = 2,
    OS_DEV_REMOTE = 3,
    OS_DEV_REMOVABLE = 4,
    OS_DEV_FIXED = 5,
    OS_DEV_RAMDISK = 6,
};
size_t os_mount_of(const char *path, char *device, size_t device_size, char *type, size_t type_size);
// The same over a mount table file of the mtab layout.
size_t os_mount_of_in(const char *mtab, const char *path, char *device, size_t device_size, char *type,
                      size_t type_size);
int os_device_kind(const char *path);
int os_device_kind_in(const char *mtab, const char *path);
// The kind of a device node by its major number and node type.
int os_device_kind_of(unsigned major, bool block_device, bool char_device);
const char *os_device_kind_text(int kind);
bool os_device_kind_name(const char *path, char *buffer, size_t size);
int os_disk_id(const char *path);
int os_disk_id_in(const char *mtab, const char *partitions, const char *path);
void os_host_name(char *buffer, size_t size);
// The errno value of a file status pair (kind 0: errno; kind 1: engine code).
int os_status_to_errno(int32_t kind, int32_t code);

// Runs the program at `path` (not searched along PATH) with the argument
// vector path, args..., null. With `wait`: its exit status, -1 when it
// could not start or a signal ended it; without: 0 once started, -1 when it
// could not start. `args` ends with a null pointer (null: no arguments).
int os_run_program(const char *path, const char *const *args, bool wait);

// Opens <dir>/OV_<base>: OV_DIAG_DIR, the current directory, the temporary
// directory, in turn. *path gets a malloc'd copy of the name that opened.
// Files it creates are owner-only; a symbolic link in their place is refused.
FILE *diag_file_open(const char *base, const char *mode, char **path);
// malloc'd copy without leading and trailing spaces; null for null.
char *text_trim_copy(const char *text);

// Terminal. `saved` points at a struct termios (or is null).
bool os_term_raw(int fd, void *saved);
bool os_term_restore(int fd, const void *saved);

// Locale.
const char *os_locale_name();
const char *os_locale_canonical(const char *name);
bool os_locale_is_english_latin1(const char *name);

// Process clock anchor: one clock reading and the local timestamp taken
// together at engine start; readings convert to timestamps against it.
void clock_anchor_init();
// The anchor timestamp plus the time from the anchor reading to `reading`;
// a zero reading gives a zero timestamp. Before clock_anchor_init the
// anchor is taken on first use.
void clock_to_timestamp(uint64_t reading, a_timestamp *timestamp);
void clock_now(uint64_t *reading);
int64_t clock_elapsed_ms(uint64_t later, uint64_t earlier);
int64_t clock_elapsed_us(uint64_t later, uint64_t earlier);
