// The daily diagnostics timer: one per process, it saves the diagnostics
// file every day at 23:55 local time (armed at engine start, stopped at
// server stop). Also the 64-bit atomic store and reads of word pairs used
// beside it by the catalog, the undo log and the connection.
#pragma once
#include <stdint.h>

#include "utils/tasking/atimer.h"

class FTTimer : public ATimer {
public:
    ~FTTimer() override { Cancel(); }
    // Saves the diagnostics file and arms itself for the next 23:55.
    void OnExpire() override;
    uint32_t firings = 0;
};

// Minutes from the given minute number (a local time) to the next 23:55:
// 1 to 1440 (at exactly 23:55 the next firing is a day later).
uint32_t minutes_until_2355(uint32_t now_minutes);
// Makes the process's timer when there is none and arms it.
void ftt_start();
// Stops and frees it.
void ftt_stop();
// The process's timer, or null.
FTTimer *ftt_timer();

// A 64-bit store that a concurrent 64-bit compare-and-exchange read never
// sees half done (a compare-and-exchange loop on the 32-bit target).
void atomic_store_u64(volatile uint64_t *target, uint64_t value);
// Two 32-bit words (low first) as one 64-bit value, read atomically.
uint64_t u64_read(volatile uint64_t *pair);
void u64_clear(volatile uint64_t *pair);
