// Test helper: while a Captured lives, every message the engine prints through
// the output router is recorded with its level instead of reaching the console.
#pragma once
#include <mutex>
#include <string>
#include <vector>

#include "utils/messages/msg_output.h"
#include "utils/streams/output_router.h"

struct Capture : OutputChannel {
    struct Line {
        int level;
        std::string text;
    };
    std::vector<Line> *lines;
    // Threads printing at once each add their line whole.
    std::mutex *lock;
    Capture(std::vector<Line> *l, std::mutex *m) : OutputChannel(nullptr), lines(l), lock(m) {}
    void Write(int level, const char *text, const char *) override {
        std::lock_guard<std::mutex> guard(*lock);
        lines->push_back({level, text});
    }
    OutputChannel *Clone() override { return new Capture(lines, lock); }
};

struct Captured {
    std::vector<Capture::Line> lines;
    std::mutex lock;
    OutputChannel_list list;
    Capture channel{&lines, &lock};
    OutputRouter *router;
    Captured() {
        list.Add(&channel);
        router = new OutputRouter(&list, nullptr, nullptr, 0, nullptr, true);
        msg_set_router(router);
    }
    ~Captured() {
        msg_set_router(nullptr);
        delete router;
        list.Remove(&channel);
    }
    Captured(const Captured &) = delete;
    Captured &operator=(const Captured &) = delete;
    bool has(const char *piece) const {
        for (auto &l : lines)
            if (l.text.find(piece) != std::string::npos) return true;
        return false;
    }
    bool has(int level, const char *piece) const {
        for (auto &l : lines)
            if (l.level == level && l.text.find(piece) != std::string::npos) return true;
        return false;
    }
};
