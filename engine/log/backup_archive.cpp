// The archive device set and the registry of loaded archive libraries.
// Order of an open: prefixes checked alike, the library found in the
// installation's folders and loaded (or shared), entry points resolved,
// defineapi and queryapi asked, init, callbacks, device texts and the
// information block, device threads (not the default library), every
// device opened. A failure at any step leaves what was done for the
// destructor to undo.
#include "engine/log/backup_archive.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "engine/request/conn_services.h"
#include "engine/request/request_context.h"
#include "engine/request/request_error.h"
#include "engine/txn/worker_context.h"
#include "utils/containers/os_dynlib.h"
#include "utils/messages/inst_search.h"
#include "utils/messages/msg_catalog.h"
#include "utils/messages/msg_output.h"

// The archive libraries read and fill these records by layout, so a changed field or packing must
// stop the build here rather than shift the fields a library sees.
static_assert(sizeof(kml_info_block) == 180, "the information block is 180 bytes on the target");
static_assert(sizeof(kml_error_record) == 1028, "the error record is 1028 bytes");

namespace {

// Smallest block passed on in pad mode: shorter writes are zero-filled up to this length, and
// shorter reads fetch this many bytes and hand over only the part asked for.
constexpr uint32_t kPadBytes = 2048;
constexpr char kPadProduct[] = "'VERITAS NetBackup for KELMAR'";

// Callers hold g_registry_lock, through RegistryHold, for as long as they use the list or an
// entry's count.
a_backup_dll_list &registry() {
    static a_backup_dll_list *list = new a_backup_dll_list;  // lives as long as the process
    return *list;
}
LightLock g_registry_lock = 0;
std::mutex g_dirs_lock;
std::string g_library_dirs;

struct RegistryHold {
    RegistryHold() { tsk_lock(&g_registry_lock); }
    ~RegistryHold() { tsk_unlock(&g_registry_lock); }
};

// Letters, digits and underscore only: the prefix becomes part of a file name, and without '/' or
// '.' it cannot lead out of the searched folders. The cast matters because isalnum is undefined
// for negative char values.
bool prefix_is_safe(const std::string &p) {
    for (char c : p)
        if (!isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
    return true;
}

// The folders libraries are loaded from, in search order.
std::vector<std::string> library_dirs() {
    std::vector<std::string> dirs;
    {
        std::lock_guard<std::mutex> g(g_dirs_lock);
        size_t at = 0;
        // The bound is <= because a trailing colon puts at exactly on the size, where substr still
        // works and yields an empty piece that is dropped.
        while (at <= g_library_dirs.size() && !g_library_dirs.empty()) {
            size_t colon = g_library_dirs.find(':', at);
            std::string d = g_library_dirs.substr(at, colon == std::string::npos ? std::string::npos : colon - at);
            if (!d.empty() && d[0] == '/') dirs.push_back(d);  // relative folders are never searched
            if (colon == std::string::npos) break;
            at = colon + 1;
        }
    }
    // A list holding only relative folders also ends up here, just like an empty one.
    if (dirs.empty()) {
        char exe[INST_PATH_MAX];
        if (exe_dir(exe, sizeof(exe))) {
            dirs.push_back(exe);
            // Joined without a separator, so this relies on exe_dir's result ending in '/'.
            dirs.push_back(std::string(exe) + "../lib");
        }
    }
    return dirs;
}

// The first folder with a readable file wins, so the order of library_dirs decides between two
// copies of a library. path is set only on success.
bool find_library(const std::string &file, std::string *path) {
    for (const std::string &d : library_dirs()) {
        std::string p = d;
        if (p.back() != '/') p += '/';
        p += file;
        if (file_readable(p.c_str())) {
            *path = p;
            return true;
        }
    }
    return false;
}

uint32_t format_with(msg_catalog *texts, uint32_t message_id, const char *const *arguments, char *out,
                     uint32_t size) {
    if (!out || size == 0) return 0;
    // Terminated before the lookup, so the library gets an empty string, not old bytes, when there
    // is no catalog.
    out[0] = 0;
    if (!texts) return 0;
    return uint32_t(msg_format_argv(texts, message_id, out, size, arguments));
}
// Callbacks of direct mode (calls on the statement's worker): messages in
// the connection's texts (its language).
uint32_t direct_format_string(uint32_t message_id, const char *const *arguments, char *out, uint32_t size) {
    // A call made without a current connection falls back to the server's catalog.
    Connection *c = conn_current();
    return format_with(c ? conn_message_list(c) : msg_server_catalog(), message_id, arguments, out, size);
}
int direct_info(void *, uint32_t, uint32_t, uint32_t) { return 1; }
int direct_cancelled() { return wrk_check_cancel(1) ? 1 : 0; }
// Thread mode: the device threads run outside any request, so messages are
// in the server console's texts.
uint32_t thread_format_string(uint32_t message_id, const char *const *arguments, char *out, uint32_t size) {
    return format_with(msg_server_catalog(), message_id, arguments, out, size);
}
int thread_info(void *, uint32_t, uint32_t, uint32_t) { return 1; }
// A device thread has no request whose cancel could be checked, so the answer is constant; direct
// mode asks the worker instead.
int thread_cancelled() { return 0; }

// Translates the caller's backup kind into the number placed in the information block: 0 to 1, 1
// to 3, 2 to 4, 3 to 5. The value 2 is not produced, and an unknown kind gives 0.
uint32_t library_kind(uint8_t kind) {
    switch (kind) {
    case 0: return 1;
    case 1: return 3;
    case 2: return 4;
    case 3: return 5;
    default: return 0;
    }
}

// Cuts s to width - 1 characters and leaves the rest of the field zero, so the field is terminated
// and carries no stale bytes. width must be at least 1.
void copy_text(char *field, size_t width, const char *s) {
    memset(field, 0, width);
    strncpy(field, s, width - 1);
}

}  // namespace

// path comes from strdup in Load, hence free and not delete.
a_backup_dll::~a_backup_dll() { free(path); }

// Null clears the list, which brings back the folders around the program. Only later loads see the
// change; libraries already loaded keep the path they were found under.
void backup_set_library_dirs(const char *dirs) {
    std::lock_guard<std::mutex> g(g_dirs_lock);
    g_library_dirs = dirs ? dirs : "";
}

uint32_t backup_dll_registry_size() {
    RegistryHold h;
    uint32_t n = 0;
    a_backup_dll_iter it(&registry());
    for (a_backup_dll *d = it.first(); d; d = it.next()) ++n;
    return n;
}

// Matches the full path as Load stored it, character by character; a library that is not loaded
// counts 0.
uint32_t backup_dll_refs(const char *path) {
    RegistryHold h;
    a_backup_dll_iter it(&registry());
    for (a_backup_dll *d = it.first(); d; d = it.next())
        if (strcmp(d->path, path) == 0) return d->refs;
    return 0;
}

// The part before the first "::" names the library: "abc::tape0" gives "abc", and a plain file
// name without "::" gives "kml", the default library. Longer prefixes are cut to 30 characters.
std::string backup_device_prefix(const std::string &text) {
    size_t sep = text.find("::");
    if (sep == std::string::npos) return "kml";
    return text.substr(0, sep < 30 ? sep : 30);
}

// Counterpart of backup_device_prefix: "abc::tape0" gives "tape0", and a text without "::" is
// returned whole.
std::string backup_device_name(const std::string &text) {
    size_t sep = text.find("::");
    return sep == std::string::npos ? text : text.substr(sep + 2);
}

// One device thread: the worker posts a request and waits on the set's
// answer counter; the thread makes the call and answers.
struct ArchiveDeviceSet::DeviceThread {
    enum { OPEN = 1, WRITE = 2, READ = 3, CLOSE = 4, STOP = 5 };
    ArchiveDeviceSet *set = nullptr;
    uint32_t index = 0;
    // Own copy of the set's block, taken when the thread is created. The copy is shallow: its
    // device texts and words still point into the set's vectors.
    kml_info_block info{};
    // Each thread has its own record so that parallel calls do not overwrite each other; the first
    // failure is copied to the set's error_.
    kml_error_record error{};
    int request = 0;  // 0: none posted
    // The open mode for OPEN, the close status for CLOSE.
    int argument = 0;
    // Points to memory of the caller, or to read_buffer. The caller's memory stays valid during
    // the call because PostAll returns only after every thread has answered.
    void *data = nullptr;
    uint32_t length = 0;
    bool failed = false;
    std::vector<uint8_t> read_buffer;  // reads of other devices than the first
    // Guards the handover of a request; it is released during the library call itself.
    std::mutex lock;
    std::condition_variable wake;
    std::thread thread;
};

namespace {
// The answer counter of a set's posted requests.
struct Answers {
    std::mutex lock;
    std::condition_variable done;
    // Threads that have not answered the current request yet; PostAll sets it and wakes when it
    // reaches 0.
    uint32_t outstanding = 0;
};
}  // namespace

// handles_ gets its final size here. Device threads later write their own slots without a lock,
// which works only because the vector is not resized again.
ArchiveDeviceSet::ArchiveDeviceSet(const std::vector<BackupDevice> &devices, const char *db_file_name, bool kj,
                                   uint8_t kind)
    : devices_(devices), db_name_(db_file_name ? db_file_name : ""), kj_(kj), kind_(kind) {
    handles_.assign(devices_.size(), nullptr);
    waiter_ = new Answers;
}

// Undoes whatever Open reached, in an order that matters: devices are closed and threads joined
// while the library is still loaded, then fini runs, and only then may the library be unloaded.
// Handles closed earlier are null, so the status -1 reaches only devices still open.
ArchiveDeviceSet::~ArchiveDeviceSet() {
    if (dll_) RegisterCallbacks();
    CloseAll(-1);
    StopThreads();
    if (e_.fini) e_.fini();
    // With this environment variable set, the reference is not given back, so the library stays
    // loaded and registered for the rest of the process.
    if (dll_ && !getenv("OVX_KEEP_BACKUP_DLLS")) {
        // Held through the unload, so that a Load running at the same time cannot pick up an entry
        // about to be deleted.
        RegistryHold h;
        if (--dll_->refs == 0) {
            os_dlclose(dll_->handle);
            delete dll_;  // leaves the registry
        }
    }
    // Deleted last, since device threads use it until StopThreads has joined them.
    delete static_cast<Answers *>(waiter_);
}

// Finds the library for a prefix, "abc" giving libabcbr.so, and either shares the registered entry
// with the same path or loads it with a count of 1. Sets dll_ only on success, which tells the
// destructor whether there is a reference to give back.
bool ArchiveDeviceSet::Load(const std::string &prefix) {
    if (!prefix_is_safe(prefix)) {
        err_raise(ERR_BACKUP_LIBRARY_NAME, prefix.c_str());
        return false;
    }
    const std::string file = "lib" + prefix + "br.so";
    if (!find_library(file, &path_)) {
        err_raise(ERR_BACKUP_LIBRARY_NAME, file.c_str());
        return false;
    }
    // The lock spans both the search and the load, otherwise two sets opening the same library at
    // once could each register it.
    RegistryHold h;
    a_backup_dll_iter it(&registry());
    for (a_backup_dll *d = it.first(); d; d = it.next()) {
        if (strcmp(d->path, path_.c_str()) == 0) {
            ++d->refs;
            dll_ = d;
            return true;
        }
    }
    void *handle = os_dlopen(path_.c_str());
    if (!handle) {
        err_raise(ERR_BACKUP_LIBRARY_NAME, file.c_str());
        return false;
    }
    dll_ = new a_backup_dll;
    dll_->path = strdup(path_.c_str());
    dll_->handle = handle;
    dll_->refs = 1;
    registry().append(dll_);
    return true;
}

// Fills e_ from the loaded library. The five entry points in the table must exist, and the first
// one missing is raised by name; those looked up after it may be null, so their callers test them
// first.
bool ArchiveDeviceSet::Resolve() {
    void *h = dll_->handle;
    struct Required {
        const char *name;
        void **slot;
    } required[] = {
        {"kml_open", reinterpret_cast<void **>(&e_.open)},     {"kml_write", reinterpret_cast<void **>(&e_.write)},
        {"kml_read", reinterpret_cast<void **>(&e_.read)},     {"kml_close", reinterpret_cast<void **>(&e_.close)},
        {"kml_queryapi", reinterpret_cast<void **>(&e_.queryapi)},
    };
    for (const Required &r : required) {
        *r.slot = os_dlsym(h, r.name);
        if (!*r.slot) {
            err_raise(ERR_BACKUP_ENTRY_POINT, r.name);
            return false;
        }
    }
    e_.defineapi = reinterpret_cast<kml_defineapi_fn>(os_dlsym(h, "kml_defineapi"));
    e_.register_info = reinterpret_cast<kml_register_info_callback_fn>(os_dlsym(h, "kml_register_info_callback"));
    e_.register_format = reinterpret_cast<kml_register_format_string_fn>(os_dlsym(h, "kml_register_format_string"));
    e_.get_last_error = reinterpret_cast<kml_get_last_error_fn>(os_dlsym(h, "kml_get_last_error"));
    e_.register_cancelled = reinterpret_cast<kml_register_cancelled_fn>(os_dlsym(h, "kml_register_cancelled"));
    // Only the default library is asked for these two; for other libraries the init and fini steps
    // are left out.
    if (default_library_) {
        e_.init = reinterpret_cast<kml_init_fn>(os_dlsym(h, "InitKmlBackupDLL"));
        e_.fini = reinterpret_cast<kml_fini_fn>(os_dlsym(h, "FiniKmlBackupDLL"));
    }
    return true;
}

// Hands the library the callbacks that fit the mode: those of direct mode need the statement's
// worker and connection, which a device thread does not have.
void ArchiveDeviceSet::RegisterCallbacks() {
    if (e_.register_format) e_.register_format(thread_mode_ ? thread_format_string : direct_format_string);
    if (e_.register_info) e_.register_info(thread_mode_ ? thread_info : direct_info);
    if (e_.register_cancelled) e_.register_cancelled(thread_mode_ ? thread_cancelled : direct_cancelled);
}

void ArchiveDeviceSet::RaiseLibraryError(const kml_error_record &error) {
    // The length is the library's own figure, so it is limited to the text field, and strnlen also
    // stops at an earlier zero byte. A length of 5000 therefore reads no further than the field.
    uint32_t n = error.length < sizeof(error.text) ? error.length : uint32_t(sizeof(error.text));
    std::string text(error.text, strnlen(error.text, n));
    err_raise(ERR_BACKUP_LIBRARY, text.c_str());
}

bool ArchiveDeviceSet::Open(uint32_t mode, bool attended) {
    if (devices_.empty()) return false;
    const std::string prefix = backup_device_prefix(devices_[0].text);
    // One set uses one library, so "abc::x" and "ABC::y" may be mixed, while "abc::x" and "y" may
    // not. The spelling of the first device forms the file name.
    for (const BackupDevice &d : devices_) {
        if (strcasecmp(backup_device_prefix(d.text).c_str(), prefix.c_str()) != 0) {
            err_raise(ERR_BACKUP_LIBRARY_NAME, prefix.c_str());
            return false;
        }
    }
    // Decides the mode for the whole life of the set: the default library is called on the
    // statement's worker, any other one on one thread per device.
    default_library_ = strcasecmp(prefix.c_str(), "kml") == 0;
    thread_mode_ = !default_library_;
    if (!Load(prefix) || !Resolve()) return false;
    if (e_.defineapi) {
        uint32_t words[2] = {kPadBytes, 0x80000};
        error_ = kml_error_record{};
        if (e_.defineapi(KML_INTERFACE_VERSION, KML_INTERFACE_VERSION, &error_, words) != 0) {
            RaiseLibraryError(error_);
            return false;
        }
    }
    kml_query_record q{};
    e_.queryapi(&q);
    if (q.version != KML_INTERFACE_VERSION) {
        err_raise(ERR_BACKUP_ENTRY_POINT, "kml_queryapi");
        return false;
    }
    // The library may have filled the whole field, so it is terminated before the compare.
    q.product[sizeof(q.product) - 1] = 0;
    if (strcasecmp(q.product, kPadProduct) == 0) {
        pad_mode_ = true;
        pad_[0].assign(kPadBytes, 0);
        pad_[1].assign(kPadBytes, 0);
    }
    if (e_.init && !e_.init()) return false;
    RegisterCallbacks();

    const char *tag = kj_ ? "KJST" : "OVXn";
    texts_.clear();
    for (const BackupDevice &d : devices_) {
        std::string t = backup_device_name(d.text);
        if (default_library_) {
            // The default library takes its options within the device text. A backup to /b/f1 with
            // size 100, no stacker and attended gives
            // "devname=/b/f1;dbtype=OVXn;capacity=100;attended=1" when kj_ is false.
            t = "devname=" + t + ";dbtype=" + tag;
            if (d.size) t += ";capacity=" + std::to_string(d.size);
            if (d.stacker) t += ";stacker=" + std::to_string(d.stacker);
            if (mode == 1) t += attended ? ";attended=1" : ";attended=0";
        }
        texts_.push_back(t);
    }
    text_ptrs_.clear();
    // Collected in a second pass, once texts_ is complete: a push_back can move the strings and
    // leave earlier pointers dangling.
    for (std::string &t : texts_) text_ptrs_.push_back(t.data());
    words_.assign(devices_.size(), 1024);
    info_ = kml_info_block{};
    info_.device_count = uint32_t(devices_.size());
    // The caller's kind counts only in mode 1; every other mode passes 1.
    info_.kind = mode == 1 ? library_kind(kind_) : 1;
    copy_text(info_.server_name, sizeof(info_.server_name), "orv");
    copy_text(info_.server_name2, sizeof(info_.server_name2), "orv");
    copy_text(info_.db_name, sizeof(info_.db_name), db_name_.c_str());
    time_t now = time(nullptr);
    struct tm tm_now;
    gmtime_r(&now, &tm_now);
    // Days since 1900-01-01: the epoch is day 25567.
    info_.date = uint32_t(now / 86400 + 25567);
    // Whole minutes times 18000, that is 300 units per second, with the seconds dropped. 13:30 UTC
    // is 810 minutes and gives 14580000.
    info_.time = uint32_t(tm_now.tm_hour * 60 + tm_now.tm_min) * 18000u;
    info_.device_texts = text_ptrs_.data();
    info_.device_words = words_.data();

    // Must follow the filling of info_, because each thread copies the block when it is created.
    if (thread_mode_ && !StartThreads()) return false;
    return OpenDevices(mode);
}

bool ArchiveDeviceSet::OpenDevices(uint32_t mode) {
    if (!thread_mode_) {
        for (size_t i = 0; i < devices_.size(); ++i) {
            error_ = kml_error_record{};
            handles_[i] = e_.open(uint32_t(i), &info_, mode, &error_, 0);
            if (!handles_[i]) {
                // Raised before CloseAll in both branches: in thread mode the close request clears
                // error_, and the reason for the failed open would be lost.
                RaiseLibraryError(error_);
                CloseAll(-1);
                return false;
            }
        }
        return true;
    }
    if (!PostAll(DeviceThread::OPEN, int(mode), nullptr, 0)) {
        RaiseLibraryError(error_);
        CloseAll(-1);
        return false;
    }
    return true;
}

// Creates one waiting thread per device; nothing is opened yet. If a thread cannot be created,
// those already running are stopped and joined, so the set is left with all threads or none.
bool ArchiveDeviceSet::StartThreads() {
    for (size_t i = 0; i < devices_.size(); ++i) {
        DeviceThread *t = new DeviceThread;
        t->set = this;
        t->index = uint32_t(i);
        t->info = info_;
        try {
            t->thread = std::thread([t] {
                ArchiveDeviceSet *s = t->set;
                Answers *a = static_cast<Answers *>(s->waiter_);
                for (;;) {
                    std::unique_lock<std::mutex> g(t->lock);
                    // The predicate tests request itself, so a request posted before the thread
                    // gets here is not missed.
                    t->wake.wait(g, [t] { return t->request != 0; });
                    int req = t->request;
                    g.unlock();
                    // STOP is not counted in outstanding; StopThreads waits by joining instead.
                    if (req == DeviceThread::STOP) break;
                    t->error = kml_error_record{};
                    bool ok = true;
                    void *&h = s->handles_[t->index];
                    if (req == DeviceThread::OPEN) {
                        h = s->e_.open(t->index, &t->info, uint32_t(t->argument), &t->error, 0);
                        ok = h != nullptr;
                    } else if (req == DeviceThread::WRITE) {
                        ok = s->e_.write(h, t->data, t->length, &t->error, 0) == 0;
                    } else if (req == DeviceThread::READ) {
                        ok = s->e_.read(h, t->data, t->length, &t->error, 0) == 0;
                    } else if (req == DeviceThread::CLOSE) {
                        // A device whose open failed has a null handle and is skipped. ok stays
                        // true, so errors from closing are not reported.
                        if (h) s->e_.close(h, t->argument, &t->error, 0);
                        h = nullptr;
                    }
                    t->failed = !ok;
                    g.lock();
                    // Cleared before the answer is counted. The other way round, PostAll could
                    // return and post the next request, this store would erase it, and the caller
                    // would wait forever.
                    t->request = 0;
                    g.unlock();
                    std::lock_guard<std::mutex> ag(a->lock);
                    // Only the first failure of a request is kept; later ones from other devices
                    // are dropped.
                    if (!ok && !s->error_flag_) {
                        s->error_ = t->error;
                        s->error_flag_ = true;
                    }
                    if (--a->outstanding == 0) a->done.notify_all();
                }
            });
        } catch (...) {
            delete t;
            StopThreads();
            err_raise(ERR_BACKUP_LIBRARY, "device thread could not be created");
            return false;
        }
        threads_.push_back(t);
    }
    return true;
}

// Must run only while no request is outstanding, since STOP overwrites the request field. PostAll
// ensures this by waiting for all answers before it returns.
void ArchiveDeviceSet::StopThreads() {
    for (DeviceThread *t : threads_) {
        {
            std::lock_guard<std::mutex> g(t->lock);
            t->request = DeviceThread::STOP;
        }
        t->wake.notify_one();
        t->thread.join();
        delete t;
    }
    threads_.clear();
}

// Gives every device thread the same request and waits for all of them, even after one has failed.
// Returns false if any failed, with the first error in error_. Without threads it returns true at
// once.
bool ArchiveDeviceSet::PostAll(int request, int argument, void *data, uint32_t length) {
    Answers *a = static_cast<Answers *>(waiter_);
    {
        std::lock_guard<std::mutex> ag(a->lock);
        // Set before the first request is posted, because a fast thread may answer while the
        // others are still being given theirs.
        a->outstanding = uint32_t(threads_.size());
        error_flag_ = false;
        error_ = kml_error_record{};
    }
    for (DeviceThread *t : threads_) {
        std::lock_guard<std::mutex> g(t->lock);
        t->argument = argument;
        t->length = length;
        t->data = data;
        // Device 0 reads into the caller's memory; the others need their own buffers so that
        // ReadAll can compare the copies.
        if (request == DeviceThread::READ && t->index > 0) {
            t->read_buffer.assign(length, 0);
            t->data = t->read_buffer.data();
        }
        t->request = request;
        t->wake.notify_one();
    }
    std::unique_lock<std::mutex> ag(a->lock);
    a->done.wait(ag, [a] { return a->outstanding == 0; });
    return !error_flag_;
}

// Writes the same block to every device. Direct mode goes device by device and stops at the first
// failure, so later devices do not get the block; in thread mode every device attempts it.
bool ArchiveDeviceSet::WriteAll(const void *data, uint32_t length) {
    // In pad mode a 512-byte block goes out as 2048 bytes with zeros behind it, while a 4096-byte
    // block is passed unchanged.
    if (pad_mode_ && length < kPadBytes) {
        memset(pad_[0].data(), 0, kPadBytes);
        memcpy(pad_[0].data(), data, length);
        data = pad_[0].data();
        length = kPadBytes;
    }
    if (thread_mode_) {
        if (PostAll(DeviceThread::WRITE, 0, const_cast<void *>(data), length)) return true;
        RaiseLibraryError(error_);
        return false;
    }
    for (size_t i = 0; i < handles_.size(); ++i) {
        error_ = kml_error_record{};
        if (e_.write(handles_[i], data, length, &error_, 0) != 0) {
            RaiseLibraryError(error_);
            return false;
        }
    }
    return true;
}

// Writes to device 0 alone, on the calling thread in both modes and with the same padding as
// WriteAll.
bool ArchiveDeviceSet::WriteFirst(const void *data, uint32_t length) {
    if (pad_mode_ && length < kPadBytes) {
        memset(pad_[0].data(), 0, kPadBytes);
        memcpy(pad_[0].data(), data, length);
        data = pad_[0].data();
        length = kPadBytes;
    }
    error_ = kml_error_record{};
    if (e_.write(handles_[0], data, length, &error_, 0) != 0) {
        RaiseLibraryError(error_);
        return false;
    }
    return true;
}

// Reads the same block from every device and requires the copies to be equal. The caller gets
// device 0's data, and the buffer may already be filled when a later device fails or differs.
bool ArchiveDeviceSet::ReadAll(void *buffer, uint32_t length) {
    const uint32_t wanted = length;
    void *into = buffer;
    if (pad_mode_ && length < kPadBytes) {
        into = pad_[0].data();
        length = kPadBytes;
    }
    if (thread_mode_) {
        // Device 0 reads into the caller's buffer, the others into their own.
        std::vector<uint8_t> first;
        // Needed only when padding: the 2048 bytes read may not fit the caller's buffer, so they
        // land here and only the wanted part is copied.
        if (into != buffer) first.assign(length, 0);
        void *target0 = into == buffer ? buffer : first.data();
        if (!PostAll(DeviceThread::READ, 0, target0, length)) {
            RaiseLibraryError(error_);
            return false;
        }
        if (into != buffer) memcpy(buffer, first.data(), wanted);
        for (size_t i = 1; i < threads_.size(); ++i) {
            // Compares only the bytes asked for; what the devices hold in the padding does not
            // matter.
            if (memcmp(threads_[i]->read_buffer.data(), buffer, wanted) != 0) {
                err_raise(ERR_BACKUP_DEVICES_DIFFER);
                return false;
            }
        }
        return true;
    }
    error_ = kml_error_record{};
    if (e_.read(handles_[0], into, length, &error_, 0) != 0) {
        RaiseLibraryError(error_);
        return false;
    }
    // Copied before the loop, because the caller's buffer is what the other devices are compared
    // with.
    if (into != buffer) memcpy(buffer, into, wanted);
    std::vector<uint8_t> second(length);
    for (size_t i = 1; i < handles_.size(); ++i) {
        error_ = kml_error_record{};
        if (e_.read(handles_[i], second.data(), length, &error_, 0) != 0) {
            RaiseLibraryError(error_);
            return false;
        }
        if (memcmp(second.data(), buffer, wanted) != 0) {
            err_raise(ERR_BACKUP_DEVICES_DIFFER);
            return false;
        }
    }
    return true;
}

// Reads from device 0 alone, without comparing. A padded read goes through pad_[1], leaving
// pad_[0], used by the other calls, untouched.
bool ArchiveDeviceSet::ReadFirst(void *buffer, uint32_t length) {
    void *into = buffer;
    const uint32_t wanted = length;
    if (pad_mode_ && length < kPadBytes) {
        into = pad_[1].data();
        length = kPadBytes;
    }
    error_ = kml_error_record{};
    if (e_.read(handles_[0], into, length, &error_, 0) != 0) {
        RaiseLibraryError(error_);
        return false;
    }
    if (into != buffer) memcpy(buffer, into, wanted);
    return true;
}

// Closes the devices still open and passes status to the library. Closed handles become null, so a
// second call does nothing more. In thread mode it also ends the device threads, after which the
// set can no longer serve requests through PostAll.
void ArchiveDeviceSet::CloseAll(int status) {
    if (!e_.close) return;
    if (thread_mode_ && !threads_.empty()) {
        bool any = false;
        for (void *h : handles_) any = any || h != nullptr;
        if (any) PostAll(DeviceThread::CLOSE, status, nullptr, 0);
        StopThreads();
        return;
    }
    for (void *&h : handles_) {
        if (!h) continue;
        kml_error_record err{};
        e_.close(h, status, &err, 0);
        h = nullptr;
    }
}
