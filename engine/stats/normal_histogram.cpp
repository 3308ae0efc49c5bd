// The shared part of histograms and the numeric histogram's construction,
// reservation, feedback counters, distinct count, take-over, description
// loading and listing. Counters are added to with atomic adds while the
// column lock is held only shared, so concurrent hits are never lost; the
// array itself is only (re)allocated under the exclusive lock.
#include <float.h>
#include <math.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <atomic>

#include "engine/request/request_error.h"
#include "engine/values/datetime.h"
#include "engine/stats/hist_column.h"
#include "engine/stats/histogram.h"
#include "utils/tasking/rwlock.h"

// Describes a column's values by two parallel arrays, bounds_ and freq_. Entry 0 holds the NULL
// fraction, and its bound is the bottom of entry 1; a later entry i ends at bounds_[i]. LookupKey
// places a value among the entries, and CountHit goes through FindCounterSlot to turn that place
// into an atomic add on a feedback counter. TakeOver and LoadFromDescription replace the contents
// and set the stale flags, so the next DistinctCount recomputes its figure. The lock belongs to
// the column, not the histogram; TakeOver, LoadFromDescription, Reserve and the encoders take none
// themselves.
double hist_step_epsilon(int storage_class, int scale) {
    switch (storage_class) {
    case 9: {
        double e = 1.0;
        for (int i = 0; i < scale; ++i) e /= 10.0;
        return e;
    }
    case 10:
        return 1e-35;
    case 11:
        return 1e-300;
    case 16:
    case 18:
        return 1e-6;
    default:
        return 1.0;
    }
}

// The clock alone is a sufficient seed: bytes from /dev/urandom are mixed in only when a full 8
// bytes were read, so a failed open or a short read still yields a generator.
HistRandom HistRandom::FromSystem() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    uint64_t seed = static_cast<uint64_t>(ts.tv_sec) * 1000000007ull ^ static_cast<uint64_t>(ts.tv_nsec);
    FILE *f = fopen("/dev/urandom", "rb");
    if (f) {
        uint64_t r = 0;
        if (fread(&r, sizeof r, 1, f) == 1) seed ^= r;
        fclose(f);
    }
    return HistRandom(seed);
}

// ---- BaseHistogram ----

BaseHistogram::BaseHistogram(IHistColumn *column, bool temporary) : column_(column), largest_seen_(-DBL_MAX) {
    if (temporary) flags_ |= HF_TEMPORARY;
}

BaseHistogram::~BaseHistogram() {
    FreeArrays();
    if (!temporary() && !orphan_ && column_) column_->ClearChanged();
}

// Swapping with an empty vector gives the memory back, which clear() would not do. count_ is left
// as it was, so a caller that keeps using the histogram must reset it, as Reserve does.
void BaseHistogram::FreeArrays() {
    std::vector<double>().swap(bounds_);
    std::vector<float>().swap(freq_);
    std::vector<int32_t>().swap(counters_);
    capacity_ = 0;
}

void BaseHistogram::MarkChanged() {
    if (!temporary() && !orphan_ && column_) column_->MarkChanged();
}

void BaseHistogram::LockShared() {
    if (TaskRwLock *l = column_ ? column_->StatsLock() : nullptr) tsk_rwlock_shared(l);
}
void BaseHistogram::LockExclusive() {
    if (TaskRwLock *l = column_ ? column_->StatsLock() : nullptr) tsk_rwlock_exclusive(l);
}
void BaseHistogram::Unlock() {
    if (TaskRwLock *l = column_ ? column_->StatsLock() : nullptr) tsk_rwlock_release(l);
}

// Pairs with the compare-and-swap in FindCounterSlot, which may raise the value while others hold
// the lock shared. atomic_ref is given a non-const reference, hence the cast; nothing is written
// here.
double BaseHistogram::largest_seen() const {
    return std::atomic_ref<double>(const_cast<double &>(largest_seen_)).load(std::memory_order_relaxed);
}

int32_t BaseHistogram::counter(uint16_t slot) const {
    return slot < counters_.size() ? __atomic_load_n(&counters_[slot], __ATOMIC_RELAXED) : 0;
}

// Returns at once, leaving the entries and count_ alone, when the capacity already suffices, even
// with keep 0. Otherwise keep 0 frees the old arrays before the size check, so a refusal leaves
// the histogram empty, while a nonzero keep lets resize carry the entries over.
int BaseHistogram::Reserve(uint16_t n, int keep, int raise) {
    if (capacity_ >= n) return 1;
    if (!keep) {
        FreeArrays();
        count_ = 0;
    }
    size_t piece = column_ ? column_->LargestHeapPiece() : 0xFFFFFFFFu;
    // Each array must fit in one heap piece: 1,000 entries need 8,000 bytes for the bounds and
    // 4,000 for the frequencies.
    if (8u * n > piece || 4u * n > piece) {
        if (raise) err_raise1(165, column_ ? column_->DatabaseName() : "");
        return 0;
    }
    bounds_.resize(n, 0.0);
    freq_.resize(n, 0.0f);
    capacity_ = n;
    return 1;
}

static void put_le(std::string &out, const void *p, size_t n) {
    const unsigned char *b = static_cast<const unsigned char *>(p);
    for (size_t i = 0; i < n; ++i) out.push_back(static_cast<char>(b[i]));  // i386 is little-endian
}

void BaseHistogram::EncodeStepValues(std::string &out) const {
    out.clear();
    for (uint16_t i = 0; i < count_; ++i) put_le(out, &bounds_[i], 8);
}

void BaseHistogram::EncodeFrequencies(std::string &out) const {
    out.clear();
    for (uint16_t i = 0; i < count_; ++i) put_le(out, &freq_[i], 4);
}

// count_ must be set before decoding, because the byte length is checked against it: 10 entries
// need exactly 80 bytes here and 40 in DecodeFrequencies.
int BaseHistogram::DecodeStepValues(const std::string &bytes) {
    if (count_ > capacity_ || bytes.size() != 8u * count_) return 0;
    for (uint16_t i = 0; i < count_; ++i) memcpy(&bounds_[i], bytes.data() + 8 * i, 8);
    return 1;
}

int BaseHistogram::DecodeFrequencies(const std::string &bytes) {
    if (count_ > capacity_ || bytes.size() != 4u * count_) return 0;
    for (uint16_t i = 0; i < count_; ++i) {
        float f;
        memcpy(&f, bytes.data() + 4 * i, 4);
        // A NaN would pass through the clamp in LoadFromDescription unchanged, since its
        // comparisons are all false, so non-finite values become 0 here.
        freq_[i] = isfinite(f) ? f : 0.0f;
    }
    return 1;
}

// min_singleton_ stays at -1 when there is no singleton, which ComputeDistinctCount tests for. The
// loop starts at 1 because entry 0 is the NULL fraction.
void BaseHistogram::RecomputeSingletons() {
    min_singleton_ = -1.0f;
    singletons_ = 0;
    for (uint16_t i = 1; i < count_; ++i) {
        if (!IsSingleton(i)) continue;
        ++singletons_;
        if (min_singleton_ < 0 || freq_[i] < min_singleton_) min_singleton_ = freq_[i];
    }
}

// With bounds 0, 10, 10, 20 on a histogram that is not discrete: 5 is inside entry 1, 10 is the
// singleton entry 2, 20 is the top of entry 3, 0 is inside entry 1, and 25 is above with entry 4,
// one past the last.
uint32_t BaseHistogram::LookupKey(const a_hist_key &key, uint16_t *entry) const {
    if (key.is_null()) {
        *entry = 0;
        return HPOS_NULL;
    }
    if (count_ < 2) {
        *entry = 0;
        return HPOS_ONLY_NULL;
    }
    const double v = key.value;
    const double *b = bounds_.data();
    const int n = count_;
    if (v > b[n - 1]) {
        *entry = count_;
        return HPOS_ABOVE;
    }
    if (v < b[0]) {
        *entry = 0;
        return HPOS_BELOW;
    }
    // The two range checks above guarantee that a boundary >= v exists, so lo is a valid index.
    int lo = static_cast<int>(std::lower_bound(b, b + n, v) - b);  // first boundary >= v
    if (b[lo] == v) {
        if (discrete()) {
            *entry = static_cast<uint16_t>(lo == 0 ? 1 : lo);
            return HPOS_SINGLETON;
        }
        // Two equal neighbouring bounds make an entry of zero width that stands for one value;
        // lower_bound finds the first of the pair, and the entry is the second.
        if (lo + 1 < n && b[lo + 1] == v) {
            *entry = static_cast<uint16_t>(lo + 1);
            return HPOS_SINGLETON;
        }
        if (lo == 0) {
            // The lower bound alone: the bottom of entry 1, not an entry's top
            // (entry 0 is the NULL fraction and has no width).
            *entry = 1;
            return HPOS_INSIDE;
        }
        *entry = static_cast<uint16_t>(lo);
        return HPOS_TOP;
    }
    *entry = static_cast<uint16_t>(lo);
    return HPOS_INSIDE;
}

// Returns 0 when no slot applies: the value is below the lowest bound, or the histogram has only
// its NULL entry. A value above the top gets slot count_, past the last entry, so the caller must
// compare the slot with the array size.
int BaseHistogram::FindCounterSlot(const a_hist_key &key, uint16_t *slot_out) {
    if (key.is_null()) {
        *slot_out = 0;
        return 1;
    }
    uint16_t e = 0;
    uint32_t code = LookupKey(key, &e);
    if (code == HPOS_ONLY_NULL || code == HPOS_BELOW) return 0;
    if (code == HPOS_ABOVE) {
        // Raised by concurrent hits under the shared lock: a lost raise
        // would hide the largest value from the next fold.
        std::atomic_ref<double> seen_ref(largest_seen_);
        double seen = seen_ref.load(std::memory_order_relaxed);
        // A failed exchange reloads seen, so the loop ends once this value is stored or another
        // task has stored one at least as large.
        while (key.value > seen && !seen_ref.compare_exchange_weak(seen, key.value, std::memory_order_relaxed)) {
        }
    }
    *slot_out = e;
    return 1;
}

// Makes slots a to b-1 zero and keeps those below a; a first creation zeroes from 0 whatever a is.
// Going from 21 to 31 slots clears 21 to 30 only. When the array would not fit in one heap piece,
// the counters are dropped and feedback is switched off for the column.
bool BaseHistogram::MakeCounters(uint16_t a, uint16_t b, bool create) {
    if ((counters_.empty() && !create) || (column_ && !column_->FeedbackAllowed())) return false;
    if (a >= b && !counters_.empty()) return true;
    size_t piece = column_ ? column_->LargestHeapPiece() : 0xFFFFFFFFu;
    if (4u * b > piece) {
        std::vector<int32_t>().swap(counters_);
        if (column_) column_->ClearFeedbackAllowed();
        return false;
    }
    uint16_t from = counters_.empty() ? 0 : a;
    counters_.resize(b, 0);
    counters_pending_ = 0;
    for (uint16_t i = from; i < b; ++i) counters_[i] = 0;
    return true;
}

// Takes the column lock itself, so ValueDensity calls it only after DistinctCount has released
// that lock.
double BaseHistogram::NullFraction() {
    LockShared();
    double f = count_ ? std::min(1.0, static_cast<double>(freq_[0])) : 0.0;
    Unlock();
    return f;
}

// Counts each singleton as one value and divides the remaining fraction r by the density. With
// NULLs 0.1, singletons 0.2 and 0.3 and density 0.01, r is 0.4 and the result 2 + 40 = 42, capped
// at the table's row count. A result of -1 means unknown, as when there are neither NULLs nor
// singletons.
void BaseHistogram::ComputeDistinctCount() {
    double s = 0, S = 0;
    for (uint16_t i = 1; i < count_; ++i)
        if (IsSingleton(i)) {
            s += 1;
            S += freq_[i];
        }
    double nullf = count_ ? freq_[0] : 0.0;
    double r = (1.0 - nullf) - S;
    double d;
    if (r == 1.0 && count_ >= 2) {
        d = -1.0;
    } else {
        d = s;
        if (r >= 0) {
            // A density below 2^-23 is treated as unusable, which bounds the quotient r /
            // density_.
            bool usable = density_ > 0 && fabsf(static_cast<float>(density_)) >= 1.0f / 8388608.0f;
            if (usable) {
                d += r / density_;
            } else if (S > 0) {
                // Without a usable density, the remaining values are taken to be as frequent as
                // the rarest singleton: r 0.4 with a smallest frequency of 0.02 adds 20.
                double m = min_singleton_ > 0 ? min_singleton_ : 0.01;
                d += r / m;
            } else {
                d = -1.0;
            }
        }
    }
    if (d > 0 && column_) d = std::min(d, column_->TableRowCount());
    distinct_ = d;
}

// A count from an index, when there is one, is preferred to the estimate. null_fraction_out is
// written only when the figure is recomputed, so the caller must preset it to tell the cases
// apart.
double BaseHistogram::DistinctCount(float *null_fraction_out) {
    if (temporary()) return 0.0;
    if (!(flags_ & HF_DISTINCT_STALE)) return distinct_;
    LockExclusive();
    // Tested again under the lock: another task may have recomputed the figure between the first
    // test and the lock being granted.
    if (flags_ & HF_DISTINCT_STALE) {
        double ix = column_ ? column_->IndexDistinctCount() : -1.0;
        if (ix >= 0)
            distinct_ = ix;
        else
            ComputeDistinctCount();
        if (null_fraction_out) *null_fraction_out = count_ ? std::min(1.0f, freq_[0]) : 0.0f;
        flags_ &= static_cast<uint8_t>(~HF_DISTINCT_STALE);
    }
    double d = distinct_;
    Unlock();
    return d;
}

// The average fraction of rows per distinct value: NULLs 0.1 and 42 values give 0.9 / 42, about
// 0.021. A unique column uses one over the row count instead, and -1 means unknown.
double BaseHistogram::ValueDensity() {
    if (temporary()) return -1.0;
    if (column_ && column_->IsUnique()) {
        double rows = column_->TableRowCount();
        return rows > 0 ? std::min(1.0, 1.0 / rows) : -1.0;
    }
    float f = -1.0f;
    double d = DistinctCount(&f);
    if (d == 0.0 || d == -1.0 || d < 0) return -1.0;
    double nf = f;
    // Still -1 when DistinctCount answered from its cached figure, so the fraction is read
    // separately.
    if (nf == -1.0) nf = NullFraction();
    if (nf >= 0 && nf < 1) return std::min(1.0, (1.0 - nf) / d);
    return -1.0;
}

// ---- NormalHistogram ----

void BaseHistogram::InitFields(bool temporary) {
    row_id_ = a_colstat_row_id();
    version_ = 1;
    added_entries_ = 0;
    distinct_ = -1.0;
    density_ = -1.0;
    capacity_ = 0;
    count_ = 0;
    counters_pending_ = 0;
    // Assigns the whole flag byte, overwriting what the base constructor set, so the temporary bit
    // has to be passed in again.
    flags_ = HF_DISTINCT_STALE | HF_MOMENTS_STALE | (temporary ? HF_TEMPORARY : 0);
    largest_seen_ = -DBL_MAX;
}

NormalHistogram::NormalHistogram(IHistColumn *column, bool temporary) : BaseHistogram(column, temporary) {
    InitFields(temporary);
}

NormalHistogram::NormalHistogram(IHistColumn *column, int kind, bool temporary) : BaseHistogram(column, temporary) {
    InitFields(temporary);
    // The low three bits tell the kinds apart (64, 65 and 66 give 0, 1 and 2); LoadFromDescription
    // accepts only 0 and 1 there.
    format_ = kind == 1 ? 65 : kind == 2 ? 66 : 64;
}

NormalHistogram::~NormalHistogram() = default;

void BaseHistogram::StampUpdateTime() {
    // Whole seconds, as the catalog row keeps it.
    dt_now_timestamp_seconds(&update_time_);
}

void BaseHistogram::CountHit(const a_hist_key &key, int n) {
    TaskRwLock *l = column_ ? column_->StatsLock() : nullptr;
    if (l) tsk_rwlock_shared(l);
    bool exclusive = false;
    if (counters_.empty()) {
        // Creating the array needs the lock alone; when the upgrade had to
        // let go in between, another task may have made it meanwhile.
        if (l) tsk_rwlock_upgrade(l);
        exclusive = true;
        // If the array cannot be made, the hit is dropped; feedback is optional and raises no
        // error here.
        if (counters_.empty() && !MakeCounters(0, CounterSlotCount(count_), true)) {
            if (l) tsk_rwlock_release(l);
            return;
        }
    }
    uint16_t slot = 0;
    if (FindCounterSlot(key, &slot) && slot < counters_.size()) {
        __atomic_store_n(&counters_pending_, 1, __ATOMIC_RELAXED);
        __atomic_fetch_add(&counters_[slot], n, __ATOMIC_RELAXED);
    }
    (void)exclusive;
    if (l) tsk_rwlock_release(l);
}

// Moves the arrays instead of copying them and leaves the other histogram empty but still alive.
// The IsNumeric test is what makes the cast below valid, and taking over itself is refused because
// the steps below would empty it.
int NormalHistogram::TakeOver(IHistogram *other_i) {
    if (temporary() || !other_i || !other_i->IsNumeric()) return 0;
    NormalHistogram *other = static_cast<NormalHistogram *>(other_i);
    if (other == this) return 0;
    format_ = other->format_;
    capacity_ = other->capacity_;
    count_ = other->count_;
    density_ = other->density_;
    StampUpdateTime();
    freq_.swap(other->freq_);
    bounds_.swap(other->bounds_);
    counters_.swap(other->counters_);
    // After the swaps the other object holds this histogram's former arrays; they are freed here
    // rather than when it is destroyed.
    std::vector<float>().swap(other->freq_);
    std::vector<double>().swap(other->bounds_);
    std::vector<int32_t>().swap(other->counters_);
    other->capacity_ = 0;
    other->count_ = 0;
    counters_pending_ = other->counters_pending_;
    other->counters_pending_ = 0;
    min_singleton_ = other->min_singleton_;
    singletons_ = other->singletons_;
    version_ = 1;
    added_entries_ = 0;
    distinct_ = -1.0;
    flags_ = static_cast<uint8_t>((flags_ | HF_DISTINCT_STALE | HF_MOMENTS_STALE) & ~HF_TIGHT);
    MarkChanged();
    return 1;
}

// The order matters: Reserve sizes the arrays, count_ is set next because the decoders check
// lengths against it, and the singletons are recomputed last from the clamped frequencies. A
// return of 0 can leave fields already changed, so the object should not be used as loaded.
int NormalHistogram::LoadFromDescription(const a_hist_description &d) {
    if ((d.format & 7) > 1) return 0;
    format_ = d.format;
    if (d.count == 0 || d.capacity < d.count || !Reserve(d.capacity, 0, 1)) return 0;
    count_ = d.count;
    if (err_pending() || !d.density_converts) return 0;
    // The only negative density accepted is -1, the value InitFields gives a histogram without
    // one.
    if (d.density < 0 && d.density != -1.0) return 0;
    density_ = d.density;
    if (!DecodeStepValues(d.step_values) || !DecodeFrequencies(d.frequencies)) return 0;
    for (uint16_t i = 0; i < count_; ++i) freq_[i] = std::clamp(freq_[i], 0.0f, 1.0f);
    MarkChanged();
    flags_ |= HF_DISTINCT_STALE | HF_MOMENTS_STALE;
    RecomputeSingletons();
    return 1;
}

// The sink runs with the column lock held shared, so it must not ask for that lock exclusively.
// Row 0 has no bounds, and a discrete entry reports the same low and high.
void NormalHistogram::ListSteps(IHistStepSink &sink) {
    LockShared();
    for (uint16_t i = 0; i < count_; ++i) {
        a_hist_step_row row;
        row.step = i;
        row.frequency = freq_[i];
        if (i >= 1) {
            row.has_bounds = true;
            row.low = discrete() ? bounds_[i] : bounds_[i - 1];
            row.high = bounds_[i];
        }
        sink.Row(row);
    }
    Unlock();
}

// Orders by table first, then column: table 3, column 5 gives 0x300000005. A histogram without a
// column sorts first, as 0.
uint64_t BaseHistogram::LockOrder() const {
    return column_ ? (uint64_t(column_->TableId()) << 32 | column_->ColumnId()) : uint64_t(0);
}

namespace {

TaskRwLock *lock_of(BaseHistogram *h) { return h && h->column() ? h->column()->StatsLock() : nullptr; }

}  // namespace

void BaseHistogram::Lock2(BaseHistogram *a, BaseHistogram *b, bool exclusive) {
    // A fixed order: a shared request waits behind a queued writer, so two
    // tasks taking the same pair in opposite orders could wait on each
    // other.
    if (b->LockOrder() < a->LockOrder()) std::swap(a, b);
    TaskRwLock *la = lock_of(a), *lb = lock_of(b);
    if (la) exclusive ? tsk_rwlock_exclusive(la) : tsk_rwlock_shared(la);
    // Two histograms of one column share its lock, which is then taken once; Unlock2 makes the
    // same test so as not to release it twice.
    if (lb && lb != la) exclusive ? tsk_rwlock_exclusive(lb) : tsk_rwlock_shared(lb);
}

void BaseHistogram::Unlock2(BaseHistogram *a, BaseHistogram *b) {
    TaskRwLock *la = lock_of(a), *lb = lock_of(b);
    if (lb && lb != la) tsk_rwlock_release(lb);
    if (la) tsk_rwlock_release(la);
}
