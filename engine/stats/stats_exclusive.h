// The exclusive section the statistics' catalog changes run in: the
// database's exclusive access for the worker attached to it (nothing for a
// worker attached to none, as a test's bare cost model is).
#pragma once

#include "engine/txn/worker_access.h"
#include "engine/txn/worker_context.h"

class StatsExclusiveSection {
public:
    StatsExclusiveSection() : w_(wrk_current()) {
        if (w_ && w_->database) wrk_begin_exclusive(w_, 0);
        else w_ = nullptr;
    }
    ~StatsExclusiveSection() {
        if (w_) wrk_end_exclusive(w_);
    }
    StatsExclusiveSection(const StatsExclusiveSection &) = delete;
    StatsExclusiveSection &operator=(const StatsExclusiveSection &) = delete;

private:
    WorkerContext *w_;
};
