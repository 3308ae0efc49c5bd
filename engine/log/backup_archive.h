// The archive device set: the engine's side of an archive backup library.
// A statement's device texts name one library by their prefix (the text
// before "::", at most 30 bytes; "kml" when there is none); the library
// "lib" + prefix + "br.so" is loaded once per process and shared through
// the registry of loaded libraries (a_backup_dll, counted, under one light
// lock) and unloaded when its last set is freed, unless OVX_KEEP_BACKUP_DLLS
// is set. A set keeps one open handle per device, writes the records of an
// archive to every device and its page runs to the first, and reads them
// back the same way, comparing what every device returns.
//
// Libraries are found only in the installation's library folders (set with
// backup_set_library_dirs by the server, else the program's own directory
// and its sibling "../lib"), never in the working directory, PATH or
// LD_LIBRARY_PATH, and a prefix must be letters, digits and "_": a device
// text from a statement never names a path.
//
// The default library ("kml") is called directly on the statement's worker;
// any other gets one device thread per device that makes the open, write
// (records), read (records) and close calls, while the page runs are
// written and read by the worker itself. Failures are raised into the
// current request (entries 424, 429, 430, 406) and answered false.
#pragma once
#include <stdint.h>

#include <string>
#include <vector>

#include "engine/log/backup_library_api.h"
#include "utils/containers/c_utils_list.h"
#include "utils/tasking/light_lock.h"

enum : int {
    ERR_BACKUP_LIBRARY = 424,         // SQLCODE -697: the library's text
    ERR_BACKUP_ENTRY_POINT = 429,     // SQLCODE -692: entry point name
    ERR_BACKUP_LIBRARY_NAME = 430,    // SQLCODE -691: prefix or library file name
    ERR_BACKUP_DEVICES_DIFFER = 406,  // SQLCODE -715
};

// One loaded library in the process registry.
class a_backup_dll : public c_utils_link {
public:
    char *path = nullptr;  // owned
    void *handle = nullptr;
    uint32_t refs = 0;
    ~a_backup_dll() override;
};
using a_backup_dll_list = c_utils_typed_list<a_backup_dll>;
using a_backup_dll_iter = c_utils_typed_iter<a_backup_dll>;

// ':'-separated folders the libraries are loaded from (null: the default).
void backup_set_library_dirs(const char *dirs);
// The registry's entry count and the references of path (tests).
uint32_t backup_dll_registry_size();
uint32_t backup_dll_refs(const char *path);

// One device of a statement: TO text [SIZE n] [STACKER n], or FROM text.
struct BackupDevice {
    std::string text;
    uint32_t size = 0;
    uint32_t stacker = 0;
};

// The prefix of a device text ("kml" when it has no "::"); the device name
// after it.
std::string backup_device_prefix(const std::string &text);
std::string backup_device_name(const std::string &text);

class ArchiveDeviceSet {
public:
    // kind: the backup kind code (RESTORE passes full).
    ArchiveDeviceSet(const std::vector<BackupDevice> &devices, const char *db_file_name, bool kj, uint8_t kind);
    // Free: every device still open is closed with -1, fini called, the
    // library's reference dropped.
    ~ArchiveDeviceSet();
    ArchiveDeviceSet(const ArchiveDeviceSet &) = delete;
    ArchiveDeviceSet &operator=(const ArchiveDeviceSet &) = delete;

    // mode 1 write (BACKUP, attended from its option) or 0 read (RESTORE).
    // False with the error raised; a library whose init answers not ready
    // fails with nothing raised.
    bool Open(uint32_t mode, bool attended);
    bool WriteAll(const void *data, uint32_t length);
    bool WriteFirst(const void *data, uint32_t length);
    bool ReadAll(void *buffer, uint32_t length);
    bool ReadFirst(void *buffer, uint32_t length);
    void CloseAll(int status);

    bool thread_mode() const { return thread_mode_; }
    bool pad_mode() const { return pad_mode_; }
    bool default_library() const { return default_library_; }
    const std::string &library_path() const { return path_; }

private:
    struct DeviceThread;
    struct Entries {
        kml_open_fn open = nullptr;
        kml_close_fn close = nullptr;
        kml_read_fn read = nullptr;
        kml_write_fn write = nullptr;
        kml_queryapi_fn queryapi = nullptr;
        kml_defineapi_fn defineapi = nullptr;
        kml_register_info_callback_fn register_info = nullptr;
        kml_register_format_string_fn register_format = nullptr;
        kml_get_last_error_fn get_last_error = nullptr;
        kml_register_cancelled_fn register_cancelled = nullptr;
        kml_init_fn init = nullptr;
        kml_fini_fn fini = nullptr;
    };
    bool Load(const std::string &prefix);
    bool Resolve();
    void RegisterCallbacks();
    bool StartThreads();
    void StopThreads();
    // Posts request to every device thread and waits for the answers;
    // false when any failed.
    bool PostAll(int request, int argument, void *data, uint32_t length);
    void RaiseLibraryError(const kml_error_record &error);
    bool OpenDevices(uint32_t mode);

    std::vector<BackupDevice> devices_;
    std::string db_name_;
    bool kj_;
    uint8_t kind_;
    Entries e_;
    std::vector<void *> handles_;
    std::vector<std::string> texts_;
    std::vector<char *> text_ptrs_;
    std::vector<uint32_t> words_;
    kml_info_block info_{};
    kml_error_record error_{};
    bool error_flag_ = false;
    std::vector<DeviceThread *> threads_;
    bool thread_mode_ = false;
    bool default_library_ = false;
    bool pad_mode_ = false;
    std::vector<uint8_t> pad_[2];
    std::string path_;
    a_backup_dll *dll_ = nullptr;
    void *waiter_ = nullptr;  // the set's answer counter and its wait (DeviceThread.cpp)
};
