// The temporary-space governor of one database. It keeps an estimate of how
// large the temporary file (dbspace 15) could grow, its size plus the free
// space of its file system, and tells callers when the current connection
// uses more temporary space than it may: more than its `max_temp_space`, or,
// once the file has reached 80% of that estimate, more than its fair share
// (the estimate divided by the database's connections). Callers that are
// refused discard what they were writing and raise error 139
// (temp_space.h). A refusal arms the growth timer, which refreshes the
// estimate a minute later.
//
// A connection is refused once its pages reach its limit or share, so
// asking before every page it takes keeps it within them.
//
// Locking: UpdateCapacity runs under the governor's light lock; the checks
// read the capacity and high water without it (a stale value only makes
// one decision late).
#pragma once

#include <stdint.h>

#include <atomic>

#include "utils/tasking/atimer.h"
#include "utils/tasking/light_lock.h"

class Connection;
class Database;

enum : uint32_t { FILEGOV_MAX_CAPACITY = 0x10000000u, FILEGOV_RECHECK_MS = 60000 };

class FileGovernor {
public:
    // Refreshes the estimate a minute after a refusal.
    class GrowthTimer final : public ATimer {
    public:
        explicit GrowthTimer(FileGovernor *governor) : governor_(governor) {}
        ~GrowthTimer() override { Cancel(); }
        // UpdateCapacity with the temporary file's current page count.
        void OnExpire() override;

    private:
        FileGovernor *governor_;
    };

    explicit FileGovernor(Database *db);
    ~FileGovernor() = default;
    FileGovernor(const FileGovernor &) = delete;
    FileGovernor &operator=(const FileGovernor &) = delete;

    // The temporary file has page_count pages: at or above the high water
    // the capacity is recomputed from the file system's free space (0 when
    // it cannot be read), then a pending timer is removed.
    void UpdateCapacity(uint32_t page_count);
    // 1 when the current connection, holding pages_in_use temporary pages,
    // must get no more; CheckTempSpaceFor names the connection.
    int CheckTempSpace(uint32_t pages_in_use);
    int CheckTempSpaceFor(Connection *c, uint32_t pages_in_use);
    // 1 when the connection's `max_temp_space` is set and reached.
    int QuotaExceeded(Connection *c);

    uint32_t capacity() const { return capacity_.load(std::memory_order_relaxed); }
    uint32_t high_water() const { return high_water_.load(std::memory_order_relaxed); }

    // The database option `temp_space_limit_check` (on by default).
    void SetLimitCheck(bool on) { limit_check_.store(on, std::memory_order_relaxed); }
    bool LimitCheck() const { return limit_check_.load(std::memory_order_relaxed); }

    // The file-system query: free bytes to this user and total bytes of the
    // file system holding path; false when there are no figures.
    bool (*disk_space)(const char *path, uint64_t *free_bytes, uint64_t *total_bytes);

    GrowthTimer timer;

private:
    void Refuse(bool rearm);

    Database *db_;
    std::atomic<uint32_t> capacity_{0};
    std::atomic<uint32_t> high_water_{0};
    std::atomic<bool> limit_check_{true};
    LightLock lock_ = 0;
};

// Makes the database's governor (kept in its catalog fields), lets the
// temporary file report its growth to it and the temporary-space check
// consult it; filegov_stop undoes that and frees it.
FileGovernor *filegov_start(Database *db);
void filegov_stop(Database *db);
