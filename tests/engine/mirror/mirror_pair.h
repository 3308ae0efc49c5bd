// Two mirroring partners and an arbiter for the tests, each server with
// its own state file, transaction log and listening port on the loopback:
// the partners' managers ship the primary's log pages to the mirror over
// real TCP connections.
#pragma once
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/log/mirror_manager.h"
#include "engine/log/redo_log.h"
#include "engine/log/redo_log_page.h"
#include "engine/store/page_encoding.h"
#include "tests/engine/mirror/mirror_service.h"
#include "tests/support/test_files.h"

inline std::string peer_text(const char *name, uint16_t port) {
    return std::string("ENG=") + name + ";LINKS=tcpip(host=127.0.0.1;port=" + std::to_string(port) + ");ENC=none";
}

// One server: its state file, its network service and (for a partner) its
// log and manager; the states it wrote, for waiting on them.
struct MirrorSide {
    MirrorSide(const std::string &name_, const std::string &dir_) : name(name_), dir(dir_) {
        server.reset(new MirrorServer(name));
    }
    ~MirrorSide() {
        service.reset();
        manager.reset();
        if (log) log->CloseFiles();
        std::vector<std::thread> runs;
        {
            std::lock_guard<std::mutex> g(lock);
            runs.swap(work_runs);
        }
        for (std::thread &t : runs) t.join();
    }
    bool SetUp(const char *arbiter_params, int listen_fd = -1) {
        int message = 0;
        std::string error;
        const bool ok = server->ArbiterSetup(arbiter_params, (dir + "/" + name + ".mirror_state").c_str(), true,
                                             &message, &error);
        service.reset(new TcpMirrorService(server.get(), listen_fd));
        return ok;
    }
    // Makes the manager over a new log in dir (log settings of db).
    bool MakeManager(DbFileDatabase *db, const std::string &options_text, MirrorConnector *connector) {
        MirrorOptions o;
        std::string error;
        if (!mirror_options_parse(options_text.c_str(), &o, &error)) return false;
        log.reset(new RedoLog(db));
        if (osf_failed(log->Create((dir + "/" + name + ".log").c_str(), nullptr, nullptr))) return false;
        MirrorManagerHooks hooks;
        hooks.message = [this](int number, const std::string &) {
            std::lock_guard<std::mutex> g(lock);
            messages.push_back(number);
        };
        hooks.state_written = [this](const MirrorStateRecord &r) {
            std::lock_guard<std::mutex> g(lock);
            last = r;
            ++writes;
            changed.notify_all();
        };
        hooks.database_running = [this] { return running.load(); };
        hooks.stop_database = [this] {
            std::lock_guard<std::mutex> g(lock);
            stopped = true;
            changed.notify_all();
        };
        // The state updater's runs, each on a thread of its own (the
        // program has no request workers).
        hooks.queue_work = [this](DeferredCall *call) {
            std::lock_guard<std::mutex> g(lock);
            work_runs.emplace_back([call] { call->Run(nullptr); });
        };
        if (on_state) {
            auto inner = hooks.state_written;
            hooks.state_written = [this, inner](const MirrorStateRecord &r) {
                inner(r);
                on_state(r);
            };
        }
        manager.reset(new MirrorManager("db", o, server.get(), connector, hooks));
        manager->AttachLog(log.get());
        return true;
    }
    void WaitStopped() {
        std::unique_lock<std::mutex> g(lock);
        changed.wait(g, [&] { return stopped; });
    }
    bool Printed(int number) {
        std::lock_guard<std::mutex> g(lock);
        for (int m : messages)
            if (m == number) return true;
        return false;
    }
    // Waits until a written state satisfies the test; false when none did
    // within two minutes (a test then fails instead of hanging).
    template <typename Test>
    bool WaitState(Test test) {
        std::unique_lock<std::mutex> g(lock);
        return changed.wait_for(g, std::chrono::minutes(2), [&] { return writes > 0 && test(last); });
    }
    std::string name, dir;
    std::unique_ptr<MirrorServer> server;
    std::unique_ptr<TcpMirrorService> service;
    std::unique_ptr<RedoLog> log;
    std::unique_ptr<MirrorManager> manager;
    std::mutex lock;
    std::condition_variable changed;
    MirrorStateRecord last;
    int writes = 0;
    bool stopped = false;
    std::atomic<bool> running{true};  // what the manager is told of its database
    std::vector<int> messages;  // numbers of the messages printed
    std::vector<std::thread> work_runs;
    std::function<void(const MirrorStateRecord &)> on_state;  // besides the recording
};

// The byte stream of a log file from page 1 to its end, read from the
// file's pages as they are now (the server may still have the file open):
// each page that decodes, is the log page of its index and holds records
// adds its bytes; the first that does not ends the stream.
inline std::vector<uint8_t> log_stream(DbFileDatabase *db, const std::string &path) {
    std::vector<uint8_t> out;
    const uint32_t size = db->settings->page_size;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    std::vector<uint8_t> page(size);
    PageEncodingSettings enc = db->settings->encoding();
    for (uint32_t i = 1;; ++i) {
        if (pread(fd, page.data(), size, off_t(i) * size) != ssize_t(size)) break;
        if (!page_checksum_ok(&enc, size, page.data()) ||
            !page_decode(&enc, page.data(), i, false, false, true, true) || page[16] != LOG_PAGE_USAGE ||
            log_stored_id(page.data()) != log_page_id(i) || log_page_used(page.data()) <= LOG_PAGE_HEADER_SIZE)
            break;
        out.insert(out.end(), page.begin() + LOG_PAGE_HEADER_SIZE, page.begin() + log_page_used(page.data()));
    }
    close(fd);
    return out;
}
