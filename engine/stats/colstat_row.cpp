// The ISYSCOLSTAT row of a numeric histogram: loading as the frequency
// table does, and the values a save writes. A row that cannot describe a
// histogram (more steps in use than allocated, a negative count, step or
// frequency values of the wrong length, boundaries out of order or not
// finite) loads as no histogram: only the NULL entry, unknown density, the
// column marked so that its statistics are built again. No array is read or
// written past its capacity.
#include <math.h>

#include <algorithm>

#include "engine/stats/hist_column.h"
#include "engine/stats/histogram.h"

bool NormalHistogram::LoadFromRow(const a_colstat_row &row, const a_colstat_row_id &id) {
    InitFields(temporary());
    format_ = HIST_FORMAT_NEW;
    row_id_ = id;
    int max_steps = row.max_steps <= 0 ? 1 : row.max_steps;
    bool damaged = row.max_steps < 0 || row.actual_steps < 0;
    if (!damaged && Reserve(static_cast<uint16_t>(max_steps), 0, 0)) {
        format_ = row.format_id;
        update_time_ = row.update_time;
        density_ = row.density;
        if (row.actual_steps > capacity_) {
            damaged = true;
        } else {
            count_ = static_cast<uint16_t>(row.actual_steps);
            if (count_ == 0) {
                count_ = 1;
                freq_[0] = 0.0f;
                MarkChanged();
            } else if (!DecodeStepValues(row.step_values) || !DecodeFrequencies(row.frequencies)) {
                damaged = true;
            } else {
                for (uint16_t i = 0; i < count_ && !damaged; ++i) {
                    freq_[i] = std::clamp(freq_[i], 0.0f, 1.0f);
                    if (!isfinite(bounds_[i]) || (i > 0 && bounds_[i] < bounds_[i - 1])) damaged = true;
                }
            }
        }
    } else if (!damaged) {
        // More entries than a heap piece holds: one entry, built again.
        Reserve(1, 0, 0);
        format_ = row.format_id;
        if ((format_ & 7) == HIST_KIND_RANGE) format_ = HIST_FORMAT_NEW | HIST_KIND_DISCRETE;
        count_ = 1;
        freq_[0] = 0.0f;
        MarkChanged();
    }
    if (damaged) {
        FreeArrays();
        count_ = 0;
        if (Reserve(1, 0, 0)) {
            count_ = 1;
            freq_[0] = 0.0f;
        }
        format_ = HIST_FORMAT_NEW;
        density_ = -1.0;
        MarkChanged();
    }
    flags_ |= HF_DISTINCT_STALE | HF_MOMENTS_STALE;
    RecomputeSingletons();
    return !damaged;
}

void BaseHistogram::FillRow(a_colstat_row &row) const {
    row.table_id = column_ ? column_->TableId() : 0;
    row.column_id = column_ ? column_->ColumnId() : 0;
    row.format_id = static_cast<int16_t>(format_);
    row.update_time = update_time_;
    row.density = static_cast<float>(density_);
    row.max_steps = static_cast<int16_t>((flags_ & HF_TIGHT) ? count_ : capacity_);
    row.actual_steps = static_cast<int16_t>(count_);
    EncodeStepValues(row.step_values);
    EncodeFrequencies(row.frequencies);
}
