// One connection's share of the lock stress tests: units moved between
// random distinct slots of a shared balance array, each move applied only
// once the connection holds its locks on both slots, with a yield between
// reading the source and writing it back, so a lock that does not exclude
// shows as a wrong total. A deadlock victim, or a wait ended for an
// exclusive access, counts as a victim and retries; the transaction ends
// after every attempt. Each test names how a pair of slots is locked.
#pragma once
#include <stdint.h>

#include <atomic>

#include "engine/txn/worker_wait.h"
#include "utils/tasking/task.h"

// lock_pair(from, to) takes the locks and returns the last status;
// end_transaction() releases them. Returns 0 after `moves` moves, or the
// unexpected status that stopped the connection (its transaction is then
// left as it was).
template <typename LockPair, typename EndTransaction>
int move_units_at_random(uint32_t seed, int slots, int moves, int *balance, std::atomic<int> *victims,
                         LockPair lock_pair, EndTransaction end_transaction) {
    auto rnd = [&seed] { return (seed = seed * 1103515245u + 12345u) >> 16; };
    for (int m = 0; m < moves;) {
        int from = static_cast<int>(rnd() % static_cast<uint32_t>(slots));
        int to = static_cast<int>(rnd() % static_cast<uint32_t>(slots));
        if (from == to) continue;
        int st = lock_pair(from, to);
        if (st == WRK_ST_GRANTED) {
            int v = balance[from];
            if (m % 3 == 0) tsk_current()->Yield();
            balance[from] = v - 1;
            balance[to] += 1;
            ++m;
        } else if (st == WRK_ST_DEADLOCK || st == WRK_ST_EXCLUSIVE) {
            victims->fetch_add(1);
        } else {
            return st;
        }
        end_transaction();
    }
    return 0;
}
