// The internal request item: engine work queued to a worker as a deferred
// call (the version purge, the cleaner, the idle writer, the cache resize,
// the log's and the backups' jobs). Its Run makes an internal request current
// on the worker, runs Execute under the request's error frame, keeps the
// request's final status and resets the worker, so errors raised or unwound
// inside the work stay with this item and never reach another request.
#pragma once
#include <stdint.h>

#include "utils/tasking/deferral.h"

struct WorkerContext;

enum : uint32_t { REQ_FLAG_INTERNAL = 64 };

class RQInternalBaseItem : public DeferredCall {
public:
    RQInternalBaseItem() = default;
    virtual ~RQInternalBaseItem() = default;
    RQInternalBaseItem(const RQInternalBaseItem &) = delete;
    RQInternalBaseItem &operator=(const RQInternalBaseItem &) = delete;

    // The work, on a worker, inside the internal request.
    virtual void Execute() = 0;
    // Runs Execute as above, then Done; always keeps the worker.
    int Run(WorkerContext *context) override;
    // The run's last touch of the item: an item may free itself (or let its
    // owner free it) here.
    virtual void Done() {}
    const char *Name() override { return "internal request"; }

    // The error-table entry the last run ended with (715 success).
    int last_status() const { return __atomic_load_n(&last_status_, __ATOMIC_ACQUIRE); }

private:
    int last_status_ = 715;
};
