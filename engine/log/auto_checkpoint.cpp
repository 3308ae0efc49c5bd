// Automatic checkpoints (see auto_checkpoint.h).
#include "engine/log/auto_checkpoint.h"

#include <math.h>
#include <stdio.h>

#include <map>
#include <mutex>

#include "engine/log/checkpoint.h"
#include "engine/request/connection.h"
#include "engine/server/database.h"
#include "engine/server/debug_flags.h"
#include "engine/server/server_object.h"
#include "engine/store/cache_flush.h"
#include "engine/store/cache_resize.h"
#include "engine/txn/worker_bind.h"
#include "engine/txn/worker_context.h"
#include "utils/tasking/deferral.h"
#include "utils/tasking/light_lock.h"
#include "utils/tasking/task_clock.h"
#include "utils/messages/msg_output.h"

namespace {

// In order: the wait between evaluations, the slice of time that written pages are spread over,
// the quiet time after a checkpoint, the wait after a failed one, and the least gap between two
// trace lines.
constexpr uint32_t kRunMs = 2000, kPaceMs = 75, kRestMs = 8000, kFailedMs = 60000, kTraceMs = 5000;

std::mutex g_lock;
std::map<Database *, DbAutoCkpt *> g_objects;
std::atomic<bool> g_enabled{true};

// The lock guards the map, not the object's life: it is dropped before the pointer is returned, so
// a caller must not run alongside the stop of the same database.
DbAutoCkpt *find(Database *db) {
    std::lock_guard<std::mutex> hold(g_lock);
    auto it = g_objects.find(db);
    return it == g_objects.end() ? nullptr : it->second;
}

// The paced flush of a checkpoint asks the database's model for its budget
// and tells it the pages it wrote. A database's paced checkpoints are its
// object's own (its runs' TakeCheckpoint), and the stop deletes the object
// only after waiting for a queued run; a database without one pauses for
// nothing.
DbAutoCkpt *find_number(uint32_t database) {
    // The map is keyed by pointer while the flush knows only the number, hence the walk through
    // the entries.
    std::lock_guard<std::mutex> hold(g_lock);
    for (auto &entry : g_objects)
        if (entry.first->database_number == database) return entry.second;
    return nullptr;
}

uint32_t pacer_budget(uint32_t database) {
    DbAutoCkpt *a = find_number(database);
    return a ? a->TimeToCheckpoint() : 0;
}

bool pacer_due(CacheInfo *) { return true; }

// Pausing is refused once the server shuts down or the database is being stopped, so that a
// checkpoint under way then finishes at full speed.
bool pacer_may_pause(uint32_t database) {
    if (Server *server = srv_current())
        if (server->shutting_down.load()) return false;
    std::lock_guard<std::mutex> hold(g_lock);
    for (auto &entry : g_objects) {
        if (entry.first->database_number != database) continue;
        const int state = entry.first->State();
        return state != DB_STATE_STOP_ASKED && state != DB_STATE_STOPPING;
    }
    return true;
}

void pacer_flushed(uint32_t database, uint32_t pages) {
    if (DbAutoCkpt *a = find_number(database)) a->PagesFlushed(pages);
}

bool pacer_tracing() { return srv_debug_flag(DBG_AUTO_CKPT) != 0; }

// The functions are matched to the policy's fields by position, so their order here must follow
// the struct.
const PacedFlushPolicy kPacer{pacer_budget, pacer_due, pacer_may_pause, pacer_flushed, pacer_tracing};

}  // namespace

// ---- the model ----

AutoCheckpointModel::AutoCheckpointModel() { SetOptions(0, 0); }

// Zero picks the defaults, 60 minutes between checkpoints and 2 for recovery. Recovery time is cut
// to the checkpoint time: (1, 0) gives 60000 ms for both. Up to 71582 minutes fit in the 32-bit
// milliseconds.
void AutoCheckpointModel::SetOptions(uint32_t checkpoint_minutes, uint32_t recovery_minutes) {
    recovery_time_ = recovery_minutes ? recovery_minutes * 60000u : 120000u;
    checkpoint_time_ = checkpoint_minutes ? checkpoint_minutes * 60000u : 3600000u;
    if (checkpoint_time_ < recovery_time_) recovery_time_ = checkpoint_time_;
}

// A clock reading at or before the last checkpoint counts as no time passed, which keeps the
// unsigned difference from wrapping.
bool AutoCheckpointModel::Resting(uint64_t now) const {
    return (now > last_checkpoint_ ? now - last_checkpoint_ : 0) < kRestMs;
}

// The I/O sample returns to 0 because DbAutoCkpt::Reset zeroes the database's count under the same
// lock; clearing one alone would show up as a false jump in the rate.
void AutoCheckpointModel::Reset(uint64_t now) {
    last_checkpoint_ = now;
    io_sample_time_ = now;
    io_sample_ = 0;
    io_rate_ = io_deviation_ = 0;
}

// The dirty-page estimate starts over from the present count, so pages written by the checkpoint
// do not appear as a steep fall. The I/O estimate is left alone.
void AutoCheckpointModel::Rearm(uint64_t now, uint32_t dirty_pages) {
    write_rate_ = 0;
    dirty_sample_ = dirty_pages;
    dirty_sample_time_ = now;
    dirty_rate_ = dirty_deviation_ = 0;
}

// Keeps a running mean of the rate and of its deviation. From zero, 10 I/Os in 100 ms are a rate
// of 0.1, giving a mean of 0.01 and a deviation of 0.025; the cautious rate used later, mean plus
// twice the deviation, is 0.06. Subtracting as doubles lets the count fall without wrapping.
void AutoCheckpointModel::SampleIo(uint64_t now, uint32_t recovery_ios) {
    if (now > io_sample_time_) {
        const double rate = (double(recovery_ios) - double(io_sample_)) / double(now - io_sample_time_);
        const double err = rate - io_rate_;
        io_rate_ += 0.1 * err;
        io_deviation_ += 0.25 * (fabs(err) - io_deviation_);
    }
    io_sample_ = recovery_ios;
    io_sample_time_ = now;
}

// Starts from the time left until the checkpoint time and shortens it if recovery I/O would pass
// its limit sooner. With 120000 ms for recovery and 10 ms an I/O the limit is 12000; at 6000 I/Os
// and a cautious rate of 0.1 per ms, 60000 ms remain.
double AutoCheckpointModel::Remaining(double elapsed, double ios) const {
    double remaining = double(checkpoint_time_) > elapsed ? double(checkpoint_time_) - elapsed : 0;
    const double limit = floor(double(recovery_time_) / io_time_);
    // Recovery I/O alone may not bring a checkpoint earlier than this: the recovery time or half
    // the checkpoint time, whichever is less.
    const double floor_ms = double(checkpoint_time_ / 2 < recovery_time_ ? checkpoint_time_ / 2 : recovery_time_);
    const double p = io_rate_ + 2 * io_deviation_;
    if (ios < limit) {
        // p > 0 follows from exceeding the limit; asked anyway, so that no
        // rate of 0 is ever divided by.
        if (p > 0 && ios + p * remaining > limit) {
            remaining = (limit - ios) / p;
            if (elapsed + remaining < floor_ms) remaining = floor_ms - elapsed;
        }
    } else {
        // Past the limit the checkpoint is due at once, apart from the earliest time above.
        remaining = elapsed < floor_ms ? floor_ms - elapsed : 1;
    }
    return remaining;
}

// Asking also takes a sample, so each call changes the estimate and needs the same lock as
// Evaluate.
uint32_t AutoCheckpointModel::TimeToCheckpoint(uint64_t now, uint32_t recovery_ios, uint32_t *elapsed_ms) {
    SampleIo(now, recovery_ios);
    const uint64_t since = now > last_checkpoint_ ? now - last_checkpoint_ : 0;
    if (elapsed_ms) *elapsed_ms = since > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(since);
    return uint32_t(Remaining(double(since), double(recovery_ios)));
}

AutoCheckpointModel::Decision AutoCheckpointModel::Evaluate(uint64_t now, uint32_t recovery_ios,
                                                            uint32_t dirty_pages, uint32_t cache_pages) {
    Decision d;
    SampleIo(now, recovery_ios);
    if (now > dirty_sample_time_) {
        const double rate = (double(dirty_pages) - double(dirty_sample_)) / double(now - dirty_sample_time_);
        const double err = rate - dirty_rate_;
        dirty_rate_ += 0.1 * err;
        dirty_deviation_ += 0.25 * (fabs(err) - dirty_deviation_);
    }
    dirty_sample_ = dirty_pages;
    dirty_sample_time_ = now;
    d.delay_ms = kRunMs;
    const uint64_t since = now > last_checkpoint_ ? now - last_checkpoint_ : 0;
    // The samples above are taken even while resting, so the rates are current when decisions
    // begin again; evaluated is not set on this path.
    if (since < kRestMs) return d;
    d.evaluated = true;

    const double elapsed = double(since);
    const double remaining = Remaining(elapsed, double(recovery_ios));
    const double interval = elapsed + remaining;
    d.elapsed_ms = uint32_t(elapsed);
    d.remaining_ms = uint32_t(remaining);
    d.percent = interval > 0 ? uint32_t(elapsed * 100 / interval) : 100;

    // Pages to write ahead. With no time left everything expected is due
    // at once (a remaining time of 0 divides nothing).
    const double q = dirty_rate_ + 2 * dirty_deviation_;
    // Today's dirty pages plus those expected by the deadline, capped below by the cache size.
    // With 1000 dirty, a cautious growth of 4 per ms, 1000 ms left and 8000 cache pages, 5000 are
    // due, or 5 per ms.
    const double expected = double(dirty_pages) + (q > 0 ? q : 0) * remaining;
    const double due = double(cache_pages) < expected ? double(cache_pages) : expected;
    const double need = remaining > 0 ? due / remaining : due;
    // The smaller of growth and need is blended in by a tenth. In that example it is 4, so a rate
    // of 0 becomes 0.4, and 75 ms of it makes 30 pages.
    write_rate_ = 0.9 * write_rate_ + 0.1 * (q < need ? q : need);
    // Growth can be negative, and converting a negative double to an unsigned integer is
    // undefined.
    if (write_rate_ < 0) write_rate_ = 0;
    d.pages = uint32_t(write_rate_ * kPaceMs);
    // In the first half of the interval, writing waits while the rate is under half of what single
    // I/Os could reach: at 10 ms each, under 0.05 pages per ms.
    if (elapsed < remaining && 0.5 / io_time_ > write_rate_) d.pages = 0;

    // Due when less than one slice of time remains, or when few pages are dirty and a third of the
    // interval has passed: remaining <= 2 * elapsed holds from minute 20 of 60.
    if (remaining < kPaceMs || (dirty_pages <= 74 && remaining <= 2 * elapsed)) {
        d.checkpoint = true;
        d.pages = 0;
    }
    return d;
}

// A percentage that may pass 100: 6000 I/Os of 10 ms against 120000 ms give 50.
uint32_t AutoCheckpointModel::RecoveryUrgency(uint32_t recovery_ios) const {
    if (recovery_time_ == 0) return 0;
    return uint32_t(io_time_ * double(recovery_ios) * 100 / double(recovery_time_));
}

uint32_t AutoCheckpointModel::CheckpointUrgency(uint64_t now) const {
    if (checkpoint_time_ == 0) return 0;
    const uint64_t since = now > last_checkpoint_ ? now - last_checkpoint_ : 0;
    return uint32_t(since * 100 / checkpoint_time_);
}

// ---- the database's object ----

void DbAutoCkptTimer::OnExpire() { owner_->Queue(); }

DbAutoCkpt::DbAutoCkpt(Database *db) : db_(db), timer_(this) {}

DbAutoCkpt::~DbAutoCkpt() { Stop(); }

// The flag goes first so that Queue and Execute turn back, then the timer is cancelled, and only
// then does the wait for a queued run begin. In another order a new run could be queued behind the
// wait.
void DbAutoCkpt::Stop() {
    stopped_.store(true);
    timer_.Cancel();
    while (queued_.load()) tsk_sleep_ms(1);
}

void DbAutoCkpt::Queue() {
    if (stopped_.load()) return;
    int expected = 0;
    // The exchange lets one caller through, so at most one run is queued at a time.
    if (!queued_.compare_exchange_strong(expected, 1)) return;
    tsk_queue_deferred_call(this);
}

void DbAutoCkpt::SetOptions(uint32_t checkpoint_minutes, uint32_t recovery_minutes) {
    checkpoint_minutes_.store(checkpoint_minutes);
    recovery_minutes_.store(recovery_minutes);
    // Cleared after both values are stored, so a run that sees the flag down reads the new ones.
    // Execute applies them once the rest period is over.
    options_read_.store(false);
}

void DbAutoCkpt::Reset() {
    std::lock_guard<std::mutex> hold(model_lock_);
    model_.Reset(tsk_clock_ms());
    db_->recovery_ios.store(0);
    options_read_.store(false);
}

void DbAutoCkpt::Rearm() {
    const uint64_t now = tsk_clock_ms();
    db_->SetCounter(DBC_IO_TO_RECOVER, db_->recovery_ios.load());
    {
        std::lock_guard<std::mutex> hold(model_lock_);
        // Taking the flag with an exchange counts an own checkpoint's time once, in whole seconds:
        // 2500 ms adds 2.
        if (own_.exchange(false)) {
            const uint64_t took = now > model_.last_checkpoint() ? now - model_.last_checkpoint() : 0;
            db_->AddToCounter(DBC_IDLE_CHK_TIME, int64_t(took / 1000));
        }
        model_.Rearm(now, db_->checkpoint_dirty_pages.load());
    }
    const uint32_t state = db_->State();
    if (stopped_.load() || db_->IsReadOnly() || state == DB_STATE_STOP_ASKED || state == DB_STATE_STOPPING) return;
    timer_.Arm(kRunMs);
}

uint32_t DbAutoCkpt::TakeCheckpoint() {
    Connection *c = conn_create_internal(2);
    if (!c) return kRunMs;
    WorkerContext *w = wrk_current();
    Connection *previous = wrk_bind_connection(w, c);
    // Raised before the checkpoint starts, so that IsOwnCheckpoint and the Rearm at its end can
    // recognise it.
    own_.store(true);
    const int answer = db_checkpoint(0, 0, 0, 1);
    // A completed checkpoint's end took the flag already.
    own_.store(false);
    // The worker gets its previous connection back before the temporary one is dropped, so it is
    // not left bound to a dropped one.
    wrk_bind_connection(w, previous);
    Connection::Drop(c);
    if (answer != CKPT_DONE) return kFailedMs;
    db_->AddToCounter(DBC_IDLE_CHKPT, 1);
    taken_.fetch_add(1);
    return kRunMs;
}

void DbAutoCkpt::Trace(uint64_t now, uint32_t elapsed_ms, uint32_t remaining_ms, uint32_t recovery_ios,
                       uint32_t dirty) {
    // The caller holds model_lock_, which covers last_trace_ and the model. The first test keeps
    // the unsigned difference from wrapping.
    if (now <= last_trace_ || now - last_trace_ <= kTraceMs || !srv_debug_flag(DBG_AUTO_CKPT)) return;
    char text[160];
    snprintf(text, sizeof text, "wt:%6.4f ts:%d, tu:%d, rio:%d, rr:%6.4f, dp:%d", model_.io_time(), int(elapsed_ms),
             int(remaining_ms), int(recovery_ios), model_.pessimistic_io_rate(), int(dirty));
    msg_print(text);
    last_trace_ = tsk_clock_ms();
}

uint32_t DbAutoCkpt::TimeToCheckpoint() { return TimeToCheckpointAt(tsk_clock_ms()); }

uint32_t DbAutoCkpt::TimeToCheckpointAt(uint64_t now) {
    pacer_asks_.fetch_add(1);
    const uint32_t ios = db_->recovery_ios.load();
    // Read as signed so that a count below zero, such as -1, is traced as 0 and not as a huge
    // number.
    const int32_t dirty_count = int32_t(db_->checkpoint_dirty_pages.load());
    std::lock_guard<std::mutex> hold(model_lock_);
    uint32_t elapsed = 0;
    const uint32_t remaining = model_.TimeToCheckpoint(now, ios, &elapsed);
    db_->SetCounter(DBC_IO_TO_RECOVER, ios);
    Trace(now, elapsed, remaining, ios, dirty_count > 0 ? uint32_t(dirty_count) : 0);
    return remaining;
}

void DbAutoCkpt::PagesFlushed(uint32_t pages) {
    uint32_t had = db_->recovery_ios.load();
    // A failed exchange reloads the count, so each try subtracts from the latest value. The result
    // stops at 0: 5 less 8 gives 0, where a plain subtraction would wrap.
    while (!db_->recovery_ios.compare_exchange_weak(had, had > pages ? had - pages : 0)) {
    }
}

void DbAutoCkpt::Execute() {
    if (stopped_.load()) return;
    // The reference is held until after the detach, so the database outlives the worker's use of
    // it.
    db_->AddRef();
    if (!wrk_attach_database(db_, 1u << DB_STATE_RUNNING)) {
        // Resting until the next checkpoint arms the timer again.
        db_->Release();
        return;
    }
    const uint64_t now = tsk_clock_ms();
    const uint32_t ios = db_->recovery_ios.load();
    const int32_t dirty_count = int32_t(db_->checkpoint_dirty_pages.load());
    const uint32_t dirty = dirty_count > 0 ? uint32_t(dirty_count) : 0;
    AutoCheckpointModel::Decision d;
    {
        std::lock_guard<std::mutex> hold(model_lock_);
        // New options wait for the rest period to end. Moving last_trace_ forward also puts off
        // the next trace line.
        if (!options_read_.load() && !model_.Resting(now)) {
            model_.SetOptions(checkpoint_minutes_.load(), recovery_minutes_.load());
            options_read_.store(true);
            last_trace_ = now;
        }
        d = model_.Evaluate(now, ios, dirty, cache_available_pages());
        if (d.evaluated) Trace(now, d.elapsed_ms, d.remaining_ms, ios, dirty);
    }
    db_->SetCounter(DBC_IO_TO_RECOVER, ios);
    db_->AddToCounter(DBC_IDLE_CHECK, 1);
    uint32_t delay = d.delay_ms;
    bool rearm = true;
    // model_lock_ is already free here, and must be: the end of a completed checkpoint calls
    // Rearm, which takes it.
    if (d.checkpoint) {
        delay = TakeCheckpoint();
        // A completed checkpoint armed the timer already.
        rearm = delay != kRunMs;
    } else {
        if (d.pages > 0) {
            const uint64_t began = tsk_clock_ms();
            // The position is kept between runs, so each write goes on from where the last one
            // stopped.
            write_position_ = cache_idle_write(db_->database_number, write_position_, d.pages);
            const uint64_t spent = tsk_clock_ms() - began;
            // The rest of the slice is waited out: 20 ms of writing leaves 55, and 75 or more
            // leaves none.
            delay = spent < kPaceMs ? uint32_t(kPaceMs - spent) : 0;
        }
        const uint64_t at = tsk_clock_ms();
        std::lock_guard<std::mutex> hold(model_lock_);
        // The count is read again because the write above may have changed it.
        db_->SetCounter(DBC_RECOVERY_URGENCY, model_.RecoveryUrgency(db_->recovery_ios.load()));
        db_->SetCounter(DBC_CHECKPOINT_URGENCY, model_.CheckpointUrgency(at));
    }
    wrk_detach_database();
    db_->Release();
    if (rearm && !stopped_.load()) timer_.Arm(delay);
}

void auto_checkpoint_start(Database *db) {
    if (!g_enabled.load() || db->IsReadOnly()) return;
    cache_set_default_paced_flush_policy(&kPacer);
    DbAutoCkpt *made = new DbAutoCkpt(db);
    {
        std::lock_guard<std::mutex> hold(g_lock);
        if (g_objects.count(db)) {
            // Deleting under g_lock is possible because this object was never armed or queued, so
            // its Stop has nothing to wait for.
            delete made;
            return;
        }
        g_objects[db] = made;
    }
    // Reset sets the checkpoint time and clears the samples before Rearm arms the timer, so the
    // first run measures from now.
    made->Reset();
    made->Rearm();
}

void auto_checkpoint_stop(Database *db) {
    DbAutoCkpt *gone = nullptr;
    {
        std::lock_guard<std::mutex> hold(g_lock);
        auto it = g_objects.find(db);
        if (it == g_objects.end()) return;
        gone = it->second;
        g_objects.erase(it);
    }
    // Deleted after g_lock is released: the destructor waits for a queued run, and that run's
    // paced flush takes g_lock, so holding it here could block both for good.
    delete gone;
}

void auto_checkpoint_reset(Database *db) {
    if (DbAutoCkpt *a = find(db)) a->Reset();
}

void auto_checkpoint_rearm(Database *db) {
    if (DbAutoCkpt *a = find(db)) a->Rearm();
}

DbAutoCkpt *auto_checkpoint_of(Database *db) { return find(db); }

void auto_checkpoint_set_options(Database *db, uint32_t checkpoint_minutes, uint32_t recovery_minutes) {
    if (DbAutoCkpt *a = find(db)) a->SetOptions(checkpoint_minutes, recovery_minutes);
}

bool auto_checkpoint_is_own(Database *db) {
    DbAutoCkpt *a = find(db);
    return a && a->IsOwnCheckpoint();
}

// Consulted only when an object is started; those already running go on.
void auto_checkpoint_set_enabled(bool on) { g_enabled.store(on); }
