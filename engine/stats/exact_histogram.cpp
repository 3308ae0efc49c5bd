// The string builder: a bounded hash table of value and LIKE-pattern hash
// counts. Each bucket (hash & mask) chains its slots through their link
// words, whose low bits name the next slot and whose high bits are the
// key's bits above the mask, so a slot's full key is its high bits with its
// bucket number. Slot 0 is never handed out: a link or head of 0 ends a
// chain. While the free list lasts every new hash gets a slot; once it is
// empty the sampling rate drops by 1.1 and every count is thinned by random
// tosses, a slot whose count reaches 0 being freed; from then on a new hash
// is admitted only when the rate exceeds a random draw. The emitted
// frequencies add a correction for the hashes the sampling turned away.
#include <math.h>

#include <algorithm>
#include <memory>

#include "engine/stats/hist_column.h"
#include "engine/stats/stats_builder.h"
#include "engine/values/value.h"

namespace {

constexpr double kFullRate = 2147483647.0;
constexpr double kFirstToss = 2147483647.0 / 1.1;
constexpr uint32_t kMaxPatterns = 32;

uint32_t slot_count_for(double rows) {
    if (!(rows > 0)) return 1024;
    uint32_t s = 128;
    while (s < 1024 && s < rows) s <<= 1;
    return s;
}

}  // namespace

ExactHistogram::ExactHistogram(double row_estimate, uint32_t sampler_capacity, IHistRandom *random,
                               const UTCollationImplementationBase *collation)
    : collation_(collation), random_(random), slot_count_(slot_count_for(row_estimate)) {
    mask_ = slot_count_ - 1;
    heads_.assign(slot_count_, 0);
    links_.assign(slot_count_, 0);
    counts_.assign(slot_count_, 0);
    pattern_.assign(slot_count_, 0);
    // The free list: 1 -> 2 -> ... -> s-1 -> 0 (none).
    for (uint32_t i = 1; i < slot_count_; ++i) links_[i] = i + 1 < slot_count_ ? i + 1 : 0;
    if (sampler_capacity && random) sampler_ = new a_distinct_sampler(sampler_capacity, *random);
}

ExactHistogram::~ExactHistogram() { delete sampler_; }

uint32_t ExactHistogram::Next() {
    if (random_) return random_->Next();
    static thread_local HistRandom own = HistRandom::FromSystem();
    return own.Next();
}

void ExactHistogram::Add(const a_hist_key &value) {
    ++rows_;
    if (value.is_null()) {
        ++nulls_;
        return;
    }
    --rows_;  // AddHash counts the row
    AddHash(value.hash, nullptr, 0);
}

void ExactHistogram::AddString(const a_value &v) {
    if (v.null) {
        ++rows_;
        ++nulls_;
        return;
    }
    uint32_t patterns[kMaxPatterns] = {};
    uint32_t n = kMaxPatterns;
    const uint32_t h = val_hash_string_with_pieces(v, collation_, patterns, &n);
    AddHash(h, patterns, std::min(n, kMaxPatterns));
}

void ExactHistogram::AddHash(uint32_t h, const uint32_t *patterns, uint32_t pattern_count) {
    ++rows_;
    if (sampler_) sampler_->Add(h);
    Count(h, false);
    for (uint32_t i = 0; i < pattern_count; ++i) Count(patterns[i], true);
}

uint32_t ExactHistogram::CountOf(uint32_t h, bool pattern) const {
    if (heads_.empty()) return 0;  // emitted
    for (uint32_t s = heads_[h & mask_]; s != 0; s = links_[s] & mask_)
        if ((links_[s] & ~mask_) == (h & ~mask_) && pattern_[s] == (pattern ? 1 : 0)) return counts_[s];
    return 0;
}

uint16_t ExactHistogram::TakeFree() {
    const uint16_t s = free_;
    if (s != 0) free_ = static_cast<uint16_t>(links_[s] & mask_);
    return s;
}

void ExactHistogram::Thin() {
    rate_ /= 1.1;
    for (uint32_t b = 0; b < slot_count_; ++b) {
        uint32_t prev = 0;
        for (uint32_t s = heads_[b]; s != 0;) {
            const uint32_t next = links_[s] & mask_;
            double threshold = kFirstToss;
            while (counts_[s] > 0 && Next() >= threshold) {
                --counts_[s];
                threshold = rate_;
            }
            if (counts_[s] == 0) {
                // Unlinked and given back to the free list.
                if (prev == 0)
                    heads_[b] = static_cast<uint16_t>(next);
                else
                    links_[prev] = (links_[prev] & ~mask_) | next;
                links_[s] = free_;
                pattern_[s] = 0;
                free_ = static_cast<uint16_t>(s);
            } else {
                prev = s;
            }
            s = next;
        }
    }
}

void ExactHistogram::Count(uint32_t h, bool pattern) {
    if (heads_.empty()) return;  // emitted: a builder emits once
    const uint32_t bucket = h & mask_;
    for (uint32_t s = heads_[bucket]; s != 0; s = links_[s] & mask_)
        if ((links_[s] & ~mask_) == (h & ~mask_) && pattern_[s] == (pattern ? 1 : 0)) {
            ++counts_[s];
            return;
        }
    if (rate_ < 1.0) return;
    if (rate_ < kFullRate && !(rate_ > Next())) return;
    while (free_ == 0 && rate_ >= 1.0) Thin();
    const uint16_t s = TakeFree();
    if (s == 0) return;
    counts_[s] = 1;
    pattern_[s] = pattern ? 1 : 0;
    links_[s] = (h & ~mask_) | heads_[bucket];
    heads_[bucket] = s;
}

uint16_t ExactHistogram::EmitEntries(int, uint16_t m, uint8_t *kinds, uint32_t *keys, float *F, double *density,
                                     uint16_t *last_pattern) {
    if (last_pattern) *last_pattern = 0;
    if (rows_ == 0 || m == 0) return 0;
    double D = sampler_ ? sampler_->Estimate() : 0.0;
    F[0] = static_cast<float>(static_cast<double>(nulls_) / rows_);
    kinds[0] = 0;
    keys[0] = 0;
    double R = 1.0 - F[0];
    // Every used slot with its full key, largest count first (ties in slot
    // order, so an emission is reproducible).
    struct Slot {
        uint32_t key, count;
        bool pattern;
        uint32_t at;
    };
    std::vector<Slot> used;
    for (uint32_t b = 0; b < slot_count_; ++b)
        for (uint32_t s = heads_[b]; s != 0; s = links_[s] & mask_)
            if (counts_[s] > 0) used.push_back({(links_[s] & ~mask_) | b, counts_[s], pattern_[s] != 0, s});
    std::vector<uint16_t>().swap(heads_);
    std::sort(used.begin(), used.end(), [](const Slot &a, const Slot &b) {
        return a.count != b.count ? a.count > b.count : a.at < b.at;
    });
    double k = 0.418 * kFullRate / rate_ - 1.0;
    if (k < 1.0) k = 0.0;
    uint16_t i = 1;
    for (const Slot &s : used) {
        if (i >= m) break;
        const double t = floor(k + s.count) / rows_;
        if (t < 0.01) break;
        kinds[i] = s.pattern ? 4 : 8;
        keys[i] = s.key;
        F[i] = static_cast<float>(std::min(t, 1.0));
        if (s.pattern) {
            if (last_pattern) *last_pattern = i;
        } else {
            R -= t;
            D = std::max(0.0, D - 1);
        }
        ++i;
    }
    *density = D != 0 ? std::max(R, 0.0) / D : -1.0;
    return i;
}
