// A stand-in for the mirror manager in the log tests: records the runs of
// pages the log ships (first identifier, count, urgency and the bytes),
// answers the role and the partner's pages it was given, and counts what
// the log told it; a test may look at each run as it is sent.
#pragma once
#include <stdint.h>
#include <string.h>

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "engine/log/log_mirror.h"
#include "engine/log/redo_log.h"

struct TestMirror : LogMirror {
    struct Run {
        uint32_t first_id, count;
        bool urgent;
        std::string bytes;
    };
    std::mutex lock;
    std::vector<Run> runs;
    int role = LOG_MIRROR_PRIMARY;
    int roles_asked = 0;
    uint32_t role_page = 0;
    uint16_t role_offset = 0;
    std::deque<std::vector<uint8_t>> partner_pages;  // handed out by NextLogPage
    std::vector<uint32_t> asked_after;
    bool given_up = false;
    uint32_t page_timeout = 0;
    bool local_writes_forbidden = false;
    int shipping_enabled = 0;
    int released = 0;
    std::string renamed_to;
    uint32_t page_size = 4096;
    // Told of every run as it is sent, before it is recorded.
    std::function<void(const uint8_t *, uint32_t, uint32_t)> on_send;

    int SendPages(const uint8_t *pages, uint32_t count, uint32_t first_id, bool urgent) override {
        if (on_send) on_send(pages, count, first_id);
        std::lock_guard<std::mutex> g(lock);
        runs.push_back({first_id, count, urgent, std::string(reinterpret_cast<const char *>(pages), size_t(count) * page_size)});
        return 1;
    }
    int DecideRole(uint32_t page_id, uint16_t offset) override {
        ++roles_asked;
        role_page = page_id;
        role_offset = offset;
        return role;
    }
    int NextLogPage(RedoLog *log, uint32_t after) override {
        asked_after.push_back(after);
        if (partner_pages.empty()) return LOG_MIRROR_NO_PAGE;
        log->LoadPageImage(partner_pages.front().data());
        partner_pages.pop_front();
        return LOG_MIRROR_PAGE_LOADED;
    }
    bool GivenUp() const override { return given_up; }
    int Role() const override { return role; }
    uint32_t PageTimeout() const override { return page_timeout; }
    bool LocalWritesForbidden() const override { return local_writes_forbidden; }
    void EnableShipping() override { ++shipping_enabled; }
    void ReleaseLogFile() override { ++released; }
    void SendRename(const char *name) override { renamed_to = name; }
    size_t run_count() {
        std::lock_guard<std::mutex> g(lock);
        return runs.size();
    }
};
