// The engine link directory: a per-user runtime tree where each running
// engine owns a directory holding a lock file that proves it alive, its
// process id, its shared-memory segments as files, sockets, fifos and
// temporary files; and the process's list of mapped shared-memory files.
// Contract: the tree is owner-only (directories 0700, files 0600); files are
// created with O_EXCL|O_NOFOLLOW and nothing is followed through a symbolic
// link when an entry is removed, so another local user can neither read the
// traffic nor redirect a removal. The base (OVTMP, TMP, TMPDIR or TEMP) is
// at most LINK_BASE_MAX characters and entry names at most LINK_NAME_MAX, so
// every name fits the LINK_PATH_SIZE buffers callers supply; a longer base
// is refused (link_base_check says why), never cut. The lockf lock on "loc" is the
// liveness signal between processes; a lock file whose holder died is
// claimed in place (never replaced: a replacement races with other claimers).
#pragma once
#include <stddef.h>
#include <stdint.h>

enum : size_t {
    LINK_BASE_MAX = 67,
    LINK_NAME_MAX = 31,
    LINK_PATH_SIZE = 256,
};
enum : uint32_t { LINK_SEM_NUMBER = 0x0FFFFFFF };

extern const char kLinkDefaultName[];   // "__Orvane__"
extern const char kLinkClientPrefix[];  // "__OrvaneCli__"

// Whether the configured base is usable; otherwise false with the reason
// (the variable and the limit) in message. Start-up asks before any name
// is made: a name made from a refused base ends the process with the reason.
bool link_base_check(char *message, size_t size);
// Names (buffers of LINK_PATH_SIZE bytes).
void link_base_dir(char *buffer);
void link_entry_dir(char *buffer, const char *name);
void link_path_loc(char *buffer, const char *name);
void link_path_pid(char *buffer, const char *name);
// "p.N" of the root process id (pid 0), or of the given id.
void link_path_pmark(char *buffer, const char *name, int pid);
void link_path_sem_or_shm(char *buffer, const char *name, uint32_t number);
void link_path_shm_named(char *buffer, const char *name, const char *shm_name);
void link_path_lrm_socket(char *buffer, const char *name);
void link_path_fifo_dir(char *buffer, const char *name);
void link_path_tmp_dir(char *buffer, const char *name);
void link_path_shm_dir(char *buffer, const char *name);

// Directories. link_base_create ends the process when the base cannot be
// made; the others answer false on failure.
void link_base_create();
bool link_entry_create(const char *name);
bool link_alias_create(const char *alias, const char *name);
bool link_alias_remove(const char *alias);
// The last component of the alias's target (at most 133 bytes); false when
// the alias is not a symbolic link.
bool link_alias_target(const char *alias, char *buffer, size_t size);

// Presence.
bool link_entry_claim(const char *name, int *descriptor);
bool link_entry_alive(const char *name);
int link_pid_read(const char *name);
bool process_alive(int pid);

// Cleaning.
void link_entry_remove_objects(const char *name);
void link_entry_remove(const char *name);
// Touches every object of the entry so that no cleaner of old files takes
// them; with the entry's lock descriptor, the lock file through it. False
// when that lock file could not be touched.
bool link_entry_touch(const char *name, int lock_descriptor);
void link_sweep_clients();
void link_sweep_aliases();

// Shared-memory files.
bool shm_file_create_named(const char *entry, const char *shm_name, uint32_t size);
bool shm_file_create(const char *entry, uint32_t number, uint32_t size);
uint32_t shm_file_create_any(const char *entry, uint32_t size);
void shm_remove_switch_set(int on);
bool shm_file_remove_named(const char *entry, const char *shm_name);
bool shm_file_remove(const char *entry, uint32_t number);
bool shm_file_size_named(const char *entry, const char *shm_name, uint64_t *size);
bool shm_file_size(const char *entry, uint32_t number, uint64_t *size);
bool shm_file_truncate(const char *entry, uint32_t number, uint64_t size);
void *shm_file_map_named(const char *entry, const char *shm_name, int64_t offset, uint32_t length, void *hint);
void *shm_file_map(const char *entry, uint32_t number, int64_t offset, uint32_t length, void *hint);
bool shm_unmap(void *address, uint32_t length);

// Attachments: mapped shared-memory files with reference counts.
void shm_attach_users_add();
void shm_attach_users_release();
void *shm_attach(int owner, const char *entry, uint32_t number, const char *shm_name, int64_t offset, uint32_t length,
                 int counted);
bool shm_detach(void *address);
