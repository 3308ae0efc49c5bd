// The procedure cost history (see proc_cost_history.h). Averages move a
// tenth of the way towards each sample (in double precision, kept as
// floats); the first sample sets them. Only a call of a procedure whose
// average cost is above 10 ms, with arguments, and whose figures deviate
// from the new averages gets an entry; a full table drops its oldest. A
// save prunes the entries that no longer deviate, encodes the rest, and
// writes NULL stats when the encoding does not read back (a NaN figure).
// The save and the prune hold the history's lock against concurrent
// samples.
#include "engine/stats/proc_cost_history.h"

#include <math.h>
#include <string.h>

#include "engine/values/row.h"

namespace {

// Learns what calls of a procedure cost and answers with an estimate for the next one.
// RecordSample moves the averages and files deviating calls in three parallel arrays, whose order
// is age, with index 0 the oldest; Lookup reads an entry or falls back to the averages. Save
// prunes, encodes and hands the result to the store, and Load reverses this at construction.
// NO_SAMPLE_YET holds back a save until a sample or a stored row has set the averages, and SAVED
// holds back another until a new sample arrives.
void put32(std::string &out, const void *p) { out.append(static_cast<const char *>(p), 4); }  // i386: little-endian

}  // namespace

ProcCostHistory::ProcCostHistory(IProcCostStore *store) : store_(store) {
    tsk_rwlock_init(&lock_);
    Load();
}

ProcCostHistory::~ProcCostHistory() {
    delete[] costs_;
    delete[] rows_;
    delete[] keys_;
}

// A capacity_ of 0 means the table does not exist yet; it is made only when a first entry is
// appended or stored stats are loaded.
void ProcCostHistory::Allocate() {
    if (capacity_ != 0) return;
    costs_ = new float[kCapacity];
    rows_ = new float[kCapacity];
    keys_ = new int32_t[kCapacity];
    capacity_ = kCapacity;
    count_ = 0;
}

// Only the hash is kept, so argument lists that hash alike share one entry.
int32_t ProcCostHistory::KeyOf(const dfv_Row &args) {
    uint32_t mix = 0;
    return static_cast<int32_t>(args.HashColumns(args.ColumnCount(), 0, &mix));
}

// Both limits must be passed. Against an average cost of 200,000, a call of 350,000 deviates (off
// by 150,000 and 75%); against 2,000,000, one of 2,150,000 does not, being only 7.5% off.
bool ProcCostHistory::Deviates(float avg_cost, float avg_rows, float cost, float rows) {
    const float dc = fabsf(avg_cost - cost), dr = fabsf(avg_rows - rows);
    return (dc > 100000.0f && dc / avg_cost > 0.1f) || (dr > 100.0f && dr / avg_rows > 0.1f);
}

uint16_t ProcCostHistory::FindKey(int32_t key) const {
    for (uint16_t i = 0; i < count_; ++i)
        if (keys_[i] == key) return i;
    return kNone;
}

void ProcCostHistory::Append(int32_t key, float cost, float rows) {
    // Also true for the first entry, when count and capacity are both 0; the inner test tells a
    // full table, which shifts out index 0, from one not yet allocated.
    if (count_ == capacity_) {
        if (count_ > 0) {
            memmove(keys_, keys_ + 1, (count_ - 1) * sizeof *keys_);
            memmove(costs_, costs_ + 1, (count_ - 1) * sizeof *costs_);
            memmove(rows_, rows_ + 1, (count_ - 1) * sizeof *rows_);
            --count_;
        } else {
            Allocate();
        }
    }
    keys_[count_] = key;
    costs_[count_] = cost;
    rows_[count_] = rows;
    ++count_;
}

// The old figures are read before the shift overwrites them, then blended a tenth towards the
// sample: 200,000 with a new 300,000 becomes 210,000. Moving the entry to the end keeps the arrays
// in order of last update.
void ProcCostHistory::MoveToNewest(uint16_t index, float cost, float rows) {
    const int32_t k = keys_[index];
    const float old_cost = costs_[index], old_rows = rows_[index];
    const size_t tail = count_ - index - 1;
    memmove(keys_ + index, keys_ + index + 1, tail * sizeof *keys_);
    memmove(costs_ + index, costs_ + index + 1, tail * sizeof *costs_);
    memmove(rows_ + index, rows_ + index + 1, tail * sizeof *rows_);
    keys_[count_ - 1] = k;
    costs_[count_ - 1] = static_cast<float>(0.1 * cost + 0.9 * old_cost);
    rows_[count_ - 1] = static_cast<float>(0.1 * rows + 0.9 * old_rows);
}

void ProcCostHistory::RecordSample(const dfv_Row *args, float seconds, float rows) {
    float cost = seconds * 1000000.0f;
    // A call too short to measure counts as 1 microsecond, so a zero time does not enter the
    // averages that Deviates divides by.
    if (cost == 0.0f) cost = 1.0f;
    tsk_rwlock_exclusive(&lock_);
    if (flags_ & NO_SAMPLE_YET) {
        avg_rows_ = rows;
        avg_cost_ = cost;
        flags_ = static_cast<uint8_t>(flags_ & ~NO_SAMPLE_YET);
    } else {
        avg_rows_ = static_cast<float>(0.1 * rows + 0.9 * avg_rows_);
        avg_cost_ = static_cast<float>(0.1 * cost + 0.9 * avg_cost_);
    }
    flags_ = static_cast<uint8_t>(flags_ & ~SAVED);
    // The sample is compared with averages it has already moved. With an average of 1,000,000, a
    // call of 1,110,000 makes it 1,011,000 and is then 99,000 off, so it gets no entry. A first
    // sample equals its averages and never does.
    if (args && args->ColumnCount() > 0 && avg_cost_ > 10000.0f && Deviates(avg_cost_, avg_rows_, cost, rows)) {
        const int32_t k = KeyOf(*args);
        const uint16_t at = FindKey(k);
        if (at == kNone)
            Append(k, cost, rows);
        else
            MoveToNewest(at, cost, rows);
    }
    tsk_rwlock_release(&lock_);
}

void ProcCostHistory::Lookup(const dfv_Row *known_args, float *cost, float *rows) {
    tsk_rwlock_shared(&lock_);
    *cost = avg_cost_;
    *rows = avg_rows_;
    if (known_args && known_args->ColumnCount() > 0 && avg_cost_ > 10000.0f) {
        const uint16_t at = FindKey(KeyOf(*known_args));
        if (at != kNone) {
            *cost = costs_[at];
            *rows = rows_[at];
        }
    }
    tsk_rwlock_release(&lock_);
}

// Without stored averages the defaults and NO_SAMPLE_YET stay, so the first real sample replaces
// them outright. No lock is taken; the constructor calls this before the object is in other hands.
void ProcCostHistory::Load() {
    if (store_ == nullptr || store_->NoCatalogRow()) return;
    IProcCostStore::a_row row;
    if (!store_->Read(&row) || !row.has_averages) return;
    avg_rows_ = row.avg_rows;
    avg_cost_ = row.avg_cost;
    flags_ = static_cast<uint8_t>(flags_ & ~NO_SAMPLE_YET);
    if (!row.has_stats) return;
    Allocate();
    // Complete triples only, and never more than the table holds.
    const size_t n = row.stats.size() / 12;
    for (size_t i = 0; i < n && count_ < capacity_; ++i) {
        const char *p = row.stats.data() + 12 * i;
        memcpy(&keys_[count_], p, 4);
        memcpy(&rows_[count_], p + 4, 4);
        memcpy(&costs_[count_], p + 8, 4);
        ++count_;
    }
}

// Compacts in place, which works because kept never passes i, and keeps the age order. Entries are
// judged by the current averages, which may have moved towards them since they were added. The
// caller must hold the lock exclusively.
void ProcCostHistory::Prune() {
    uint16_t kept = 0;
    for (uint16_t i = 0; i < count_; ++i) {
        if (!Deviates(avg_cost_, avg_rows_, costs_[i], rows_[i])) continue;
        keys_[kept] = keys_[i];
        costs_[kept] = costs_[i];
        rows_[kept] = rows_[i];
        ++kept;
    }
    count_ = kept;
}

std::string ProcCostHistory::Encode() const {
    std::string out;
    out.reserve(12u * count_);
    for (uint16_t i = 0; i < count_; ++i) {
        put32(out, &keys_[i]);
        put32(out, &rows_[i]);
        put32(out, &costs_[i]);
    }
    return out;
}

bool ProcCostHistory::VerifyEncoding(const uint8_t *buffer, size_t length) const {
    if (length != 12u * count_) return false;
    for (uint16_t i = 0; i < count_; ++i) {
        int32_t k;
        float r, c;
        memcpy(&k, buffer + 12 * i, 4);
        memcpy(&r, buffer + 12 * i + 4, 4);
        memcpy(&c, buffer + 12 * i + 8, 4);
        // Compared as floats: a NaN never equals itself.
        if (k != keys_[i] || !(r == rows_[i]) || !(c == costs_[i])) return false;
    }
    return true;
}

void ProcCostHistory::Save() {
    tsk_rwlock_exclusive(&lock_);
    if ((flags_ & (NO_SAMPLE_YET | SAVED)) || store_ == nullptr || store_->NoCatalogRow()) {
        tsk_rwlock_release(&lock_);
        return;
    }
    flags_ |= SAVED;
    Prune();
    IProcCostStore::a_row row;
    row.has_averages = true;
    row.avg_rows = avg_rows_;
    row.avg_cost = avg_cost_;
    if (count_ > 0) {
        std::string bytes = Encode();
        if (VerifyEncoding(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size())) {
            row.has_stats = true;
            row.stats = std::move(bytes);
        }
    }
    if (store_->ColumnCount() > 7) store_->Write(row);
    tsk_rwlock_release(&lock_);
}

// The read-only test is made here and not in Save, so a direct call of Save does not check it.
void ProcCostHistory::SaveIfWritable() {
    if (store_ == nullptr || store_->NoCatalogRow() || store_->ReadOnly()) return;
    Save();
}

// The pointers are cleared so that the destructor's deletes do nothing, and a capacity of 0
// matches the missing arrays.
void ProcCostHistory::Destroy() {
    SaveIfWritable();
    delete[] costs_;
    delete[] rows_;
    delete[] keys_;
    costs_ = rows_ = nullptr;
    keys_ = nullptr;
    capacity_ = count_ = 0;
}
