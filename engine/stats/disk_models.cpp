// The cost model's disk models: defaults, the ISYSOPTSTAT rows (load at
// start, list, load from a user table, restore the defaults, reset one
// file) and calibration.
//
// The rows are state rows of the catalog, written without the rollback and
// transaction logs as histogram rows are: the checkpoint makes them
// durable, and a row lost in a crash leaves its file at the defaults (a
// model is a measurement, taken again by the next calibration).
//
// A stored row that cannot be read at start-up leaves its file at the
// defaults and stays where it is, and a message naming the file says so:
// a later calibration or load replaces it. Loaded from a user table, a bad
// row raises 386 and every file gets its stored model back; the stored
// rows are never deleted for a bad row.
//
// Every change runs inside the database's exclusive section, so that no
// other request runs while a device is measured or a model changes; the
// optimizer reads the models without a lock.
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/catalog/catalog_columns.h"
#include "engine/catalog/catalog_cursor.h"
#include "engine/catalog/catalog_support.h"
#include "engine/catalog/db_history.h"
#include "engine/catalog/sysfile_cursor.h"
#include "engine/catalog/table_def.h"
#include "engine/parser/ddl_builders.h"
#include "engine/parser/utility_builders.h"
#include "engine/request/connection.h"
#include "engine/request/request_error.h"
#include "engine/server/database.h"
#include "engine/stats/cost_model.h"
#include "engine/stats/disk_files.h"
#include "engine/stats/disk_model.h"
#include "engine/stats/stats_exclusive.h"
#include "engine/txn/worker_access.h"
#include "engine/txn/worker_context.h"
#include "engine/values/user_def.h"
#include "engine/values/value_convert.h"
#include "utils/messages/msg_output.h"

namespace {

constexpr int ERR_BAD_MODEL = 386;      // SQLCODE -735
constexpr int ERR_NO_DBSPACE = 269;     // SQLCODE -860
constexpr int ERR_BAD_ARGUMENT = 59;    // SQLCODE -1090
constexpr uint32_t MSG_NEEDS_DBA = 8311;
constexpr uint32_t MSG_OTHER_ROW = 13369;
constexpr uint32_t MSG_UNREADABLE_ROW = 13372;
// Dividing a draw by this scales it to a fraction of a range, with the upper end included when the
// draw equals it.
constexpr double kRandMax = 2147483647.0;

using ExclusiveSection = StatsExclusiveSection;

// Writes (update or insert) the row (stat, group).
void write_row(uint32_t stat, uint32_t group, uint32_t format, const std::string &data) {
    a_catalog_cursor *c = catcur_open(CATID_ISYSOPTSTAT);
    if (c == nullptr) return;
    catcur_set_key(c, SYSOPTSTAT_STAT_ID, stat);
    catcur_set_key(c, SYSOPTSTAT_GROUP_ID, group);
    const bool found = catcur_fetch_next(c) == 1;
    // No row and no error means an insert. No row with an error pending is a failed read, and
    // inserting then could duplicate a row that is there.
    if (!found && err_pending()) {
        catcur_free(c);
        return;
    }
    catcur_set_column_uint(c, SYSOPTSTAT_STAT_ID, stat);
    catcur_set_column_uint(c, SYSOPTSTAT_GROUP_ID, group);
    catcur_set_column_short(c, SYSOPTSTAT_FORMAT_ID, format);
    // A nonzero return is success. When the data cannot be set, neither the update nor the insert
    // is made, so a stored row stays as it was.
    if (catcur_set_column_bytes(c, SYSOPTSTAT_DATA, reinterpret_cast<const uint8_t *>(data.data()),
                                static_cast<uint32_t>(data.size())) != 0) {
        if (found) catcur_update_row(c, 0, 0);
        else catcur_insert_row(c, 0, 0);
    }
    catcur_free(c);
}

// Deletes the rows of stat (of one group, or every group when group < 0);
// the count deleted.
uint32_t delete_rows(uint32_t stat, int32_t group) {
    a_catalog_cursor *c = catcur_open(CATID_ISYSOPTSTAT);
    if (c == nullptr) return 0;
    catcur_set_key(c, SYSOPTSTAT_STAT_ID, stat);
    // With this key left unset the cursor matches on stat alone, which is how a negative group
    // reaches the rows of every file.
    if (group >= 0) catcur_set_key(c, SYSOPTSTAT_GROUP_ID, static_cast<uint32_t>(group));
    uint32_t n = 0;
    while (catcur_fetch_next(c) == 1)
        if (catcur_delete_row(c, 0, 0) != 0) ++n;
    catcur_free(c);
    return n;
}

// One row copied out of the cursor, so that rows can be parsed after it is closed. has_data tells
// a NULL data column from an empty one; LoadDiskModels passes NULL on as a null pointer.
struct StoredRow {
    uint32_t stat = 0, group = 0, format = 0;
    bool has_data = false;
    std::string data;
};

// Every ISYSOPTSTAT row; false when the table cannot be read (a database
// made before it existed has none).
bool read_rows(std::vector<StoredRow> *out) {
    a_catalog_cursor *c = catcur_open(CATID_ISYSOPTSTAT);
    if (c == nullptr) return false;
    while (catcur_fetch_next(c) == 1) {
        StoredRow r;
        r.stat = catcur_get_int(c, SYSOPTSTAT_STAT_ID);
        r.group = catcur_get_int(c, SYSOPTSTAT_GROUP_ID);
        r.format = catcur_get_ushort(c, SYSOPTSTAT_FORMAT_ID);
        r.has_data = !catcur_is_null(c, SYSOPTSTAT_DATA);
        if (r.has_data) {
            uint32_t length = 0;
            const uint8_t *b = catcur_get_bytes(c, SYSOPTSTAT_DATA, &length);
            if (b) r.data.assign(reinterpret_cast<const char *>(b), length);
        }
        out->push_back(std::move(r));
    }
    catcur_free(c);
    // The loop ends alike at the last row and at a failed fetch; the pending error tells them
    // apart. Rows read before a failure stay in *out.
    return !err_pending();
}

// A whole-number column of a user table's row; false for NULL or any
// other value.
bool row_integer(a_catalog_cursor *c, uint32_t n, int64_t *out) {
    if (catcur_is_null(c, n)) return false;
    a_value v;
    val_init(v);
    catcur_get_value(c, n, v);
    const bool ok = !v.null && val_get_int64_exact(v, out);
    return ok;
}

// False for NULL alone. An empty value gives true and an empty string, which the row decoder then
// turns down as too short.
bool row_bytes(a_catalog_cursor *c, uint32_t n, std::string *out) {
    if (catcur_is_null(c, n)) return false;
    a_value v;
    val_init(v);
    catcur_get_value(c, n, v);
    if (v.null) return false;
    const uint32_t length = val_string_length(v);
    const uint8_t *b = val_get_bytes(v);
    out->assign(b ? reinterpret_cast<const char *>(b) : "", b ? length : 0);
    return true;
}

// The order in which one repetition reads the pages of a band of t pages:
// every offset shuffled, or (t > 3200) 3200 distinct offsets drawn by
// Floyd's sampling in its order-producing form, membership held in 4096
// buckets keyed by the offset's low 12 bits.
class BandOrder {
public:
    // Needs t of at least 1, as t - 1 would wrap at 0. The swap partner is always below k, so with
    // two or more pages no offset keeps its own place: t = 2 gives 1, 0.
    void Whole(uint32_t t, IHistRandom &rnd, std::vector<uint32_t> &out) {
        out.resize(t);
        for (uint32_t k = 0; k < t; ++k) out[k] = k;
        for (uint32_t k = t - 1; k >= 1; --k) std::swap(out[k], out[rnd.Next() % k]);
    }
    // Needs t of at least 3200. Step j draws x from 0 to j; if x is already held, j is taken
    // instead, which cannot be held because earlier values are all below it. A fresh value goes to
    // the front of the order, a replacement right behind the value it collided with: if 7 is held
    // and drawn again at j = 5000, 5000 follows 7.
    void Sample(uint32_t t, IHistRandom &rnd, std::vector<uint32_t> &out) {
        constexpr int kNone = -1;
        // Only the heads need clearing between calls: the other three arrays are written at an
        // index before a link can lead to it.
        std::fill(std::begin(head_), std::end(head_), kNone);
        int count = 0, first = kNone;
        for (uint32_t j = t - 3200; j < t; ++j) {
            const uint32_t x = static_cast<uint32_t>(rnd.Next() / kRandMax * j);
            const int at = find(x);
            const uint32_t v = at == kNone ? x : j;
            const int i = count++;
            value_[i] = v;
            // Two lists run through the same indexes: chain_ links the values of one bucket for
            // find, next_ links all values in the order they will be read.
            chain_[i] = head_[v & 4095];
            head_[v & 4095] = i;
            if (at == kNone) {
                next_[i] = first;
                first = i;
            } else {
                next_[i] = next_[at];
                next_[at] = i;
            }
        }
        out.clear();
        for (int i = first; i != kNone; i = next_[i]) out.push_back(value_[i]);
    }

private:
    int find(uint32_t x) const {
        for (int i = head_[x & 4095]; i != -1; i = chain_[i])
            if (value_[i] == x) return i;
        return -1;
    }
    int head_[4096];
    uint32_t value_[3201];
    int chain_[3201];
    int next_[3201];
};

}  // namespace

// ---- the models ----

const DiskModel *CostModel::disk_model(uint16_t file) const {
    // The pointer is into the live array, so a later calibration or load shows through it.
    // IOCostModel takes the null for a number of 16 or more as the sign to use its fallback.
    return file < DISK_FILE_SLOTS ? &disk_models_[file] : nullptr;
}

uint32_t CostModel::page_size() const { return db_ && db_->page_size ? db_->page_size : 4096; }

void CostModel::SetDefaultDiskModel(uint16_t file) {
    if (file < DISK_FILE_SLOTS) disk_model_set_defaults(disk_models_[file], page_size());
}

// The objects stay the caller's and must outlive their use here. A null brings back the default:
// the database's own files, the monotonic clock or random_.
void CostModel::SetDiskEnvironment(IDiskModelFiles *files, ICalibrationClock *clock, IHistRandom *random) {
    files_ = files;
    clock_ = clock;
    calibration_random_ = random;
}

// The default file set is made on first use and owned by own_files_; one passed in through
// SetDiskEnvironment is only pointed to.
IDiskModelFiles *CostModel::files() {
    if (files_ == nullptr) {
        own_files_.reset(disk_files_of(db_));
        files_ = own_files_.get();
    }
    return files_;
}

ICalibrationClock *CostModel::clock() { return clock_ ? clock_ : calibration_clock(); }

IHistRandom &CostModel::calibration_random() { return *(calibration_random_ ? calibration_random_ : random_); }

// Puts one row into the model in memory and returns whether it was taken. strict is for a user's
// table, where a refused row raises 386; otherwise the row comes from the catalog at start-up,
// where a problem is printed or passed over so that one row cannot stop the others.
bool CostModel::ParseModelRow(uint32_t file, uint32_t format, uint32_t stat, const std::string *data, bool strict) {
    auto bad = [&](const char *why) {
        if (file < DISK_FILE_SLOTS) SetDefaultDiskModel(static_cast<uint16_t>(file));
        if (strict) {
            err_raise(ERR_BAD_MODEL);
        } else {
            char text[MSG_TEXT_SIZE];
            msg_format_server(text, sizeof text, MSG_UNREADABLE_ROW,
                              "The stored disk model of file %1!d! cannot be read (%2!s!): the file keeps the "
                              "default model until it is calibrated again",
                              static_cast<int>(file), why);
            msg_print(text);
        }
        return false;
    };
    // Comes before disk_models_ is indexed. At start-up a row without data, or of a file that no
    // longer exists, is passed over with no message and no change to a model.
    if (data == nullptr || file >= DISK_FILE_SLOTS || !files()->Exists(static_cast<uint16_t>(file))) {
        if (strict) err_raise(ERR_BAD_MODEL);
        return false;
    }
    if (stat > 2 || format > 3) return bad("unknown kind");
    DiskModel &m = disk_models_[file];
    if (stat == OPTSTAT_DISK_MODEL && (format == OPTSTAT_FORMAT_SHORT || format == OPTSTAT_FORMAT_MODEL)) {
        // A failed decode leaves m as it was, so it is bad() that puts the file back to the
        // defaults.
        if (!disk_model_decode(*data, format, page_size(), m)) return bad("short row or wrong version");
        return true;
    }
    if (stat == OPTSTAT_PARALLEL_READS) {
        uint32_t v = 0;
        const bool whole = data->size() >= PARALLEL_READS_ROW_BYTES;
        if (whole) memcpy(&v, data->data(), 4);
        // Counts of 1 to 256 are accepted, wider than the 64 that calibration can reach. Outside
        // strict mode a short row or a count out of range sets the count to 1.
        if (whole && v >= 1 && v <= 256) {
            m.parallelReads = static_cast<uint16_t>(v);
            return true;
        }
        if (strict) return bad("bad parallel-read count");
        m.parallelReads = 1;
        return false;
    }
    if (strict) return bad("unknown kind");
    char text[MSG_TEXT_SIZE];
    msg_format_server(text, sizeof text, MSG_OTHER_ROW, "A stored optimizer statistic of file %1!d! of an unknown kind was ignored",
                      static_cast<int>(file));
    msg_print(text);
    return false;
}

void CostModel::LoadDiskModels() {
    if (db_ && db_->utility) return;
    if (suppress_disk_models_) return;
    // The caller's error state is kept aside, because reading and parsing rows may raise errors of
    // their own that must not replace it.
    a_request_error_state saved;
    req_save_error(&saved);
    std::vector<StoredRow> rows;
    read_rows(&rows);
    // A database made before the table existed simply has no stored models.
    err_clear();
    // Rows are applied in cursor order. A model row and a parallel-read row of one file do not
    // disturb each other, since decoding keeps parallelReads.
    for (const StoredRow &r : rows) ParseModelRow(r.group, r.format, r.stat, r.has_data ? &r.data : nullptr, false);
    req_restore_error(&saved);
}

// Nine rows in fixed order: a head row that starts with 0, seven bands as size, read time and
// write time, and a closing row with the eighth band size and the sequential factor in millionths,
// 1.0 being 1000000. A file that is missing or not open gives an empty list, not an error.
std::vector<std::array<int64_t, 3>> CostModel::ListDiskModel(uint16_t file) {
    std::vector<std::array<int64_t, 3>> rows;
    if (file >= DISK_FILE_SLOTS || !files()->Exists(file) || !files()->IsOpen(file)) return rows;
    const DiskModel &m = disk_models_[file];
    rows.push_back({0, static_cast<int64_t>(page_size()), static_cast<int64_t>(files()->SizePages(0))});
    for (int i = 0; i < 7; ++i) rows.push_back({m.bandSize[i], m.readTime[i], m.writeTime[i]});
    rows.push_back({m.bandSize[7], static_cast<int64_t>(disk_model_seq_millionths(m.seqFactor)), 65536});
    return rows;
}

void CostModel::StoreModel(uint16_t file) {
    write_row(OPTSTAT_DISK_MODEL, file, OPTSTAT_FORMAT_MODEL, disk_model_encode(disk_models_[file]));
}

// Works in two steps: rows change the models in memory and mark their files, and the marked models
// are stored once the whole table has been read without an error. A bad row therefore leaves the
// catalog untouched. If a file appears twice, its later row wins.
void CostModel::LoadCostModelTable(TableDef *table) {
    bool marked[DISK_FILE_SLOTS] = {};
    {
        ExclusiveSection exclusive;
        a_catalog_cursor *c = table ? catcur_open_table(table) : nullptr;
        // The columns are taken by position: stat, file, format and data. A null table leaves c
        // null and ends, like a wrong column count, in error 386.
        if (c != nullptr && catcur_column_count(c) == 4) {
            while (!err_pending() && catcur_fetch_next(c) == 1) {
                int64_t stat = 0, file = 0, format = 0;
                std::string data;
                const bool ints = row_integer(c, 0, &stat) && row_integer(c, 1, &file) && row_integer(c, 2, &format);
                const bool has_data = row_bytes(c, 3, &data);
                // The ranges are checked on the 64-bit values, before the casts below could fold a
                // negative or huge number into a valid one. Parallel-read rows are refused here,
                // as stat must be 1.
                if (!ints || stat != OPTSTAT_DISK_MODEL || file < 0 || file >= DISK_FILE_SLOTS || format < 0 ||
                    format > 0xFFFF) {
                    err_raise(ERR_BAD_MODEL);
                } else {
                    ParseModelRow(static_cast<uint32_t>(file), static_cast<uint32_t>(format), 1,
                                  has_data ? &data : nullptr, true);
                }
                if (!err_pending()) {
                    marked[file] = true;
                    continue;
                }
                // The error stands; every file gets its stored model back.
                a_request_error_state saved;
                req_save_error(&saved);
                err_clear();
                // Defaults come first because LoadDiskModels touches just the files that have a
                // row; a file without one would otherwise keep what the user table gave it.
                for (uint16_t f = 0; f < DISK_FILE_SLOTS; ++f) SetDefaultDiskModel(f);
                LoadDiskModels();
                req_restore_error(&saved);
                break;
            }
        } else if (!err_pending()) {
            err_raise(ERR_BAD_MODEL);
        }
        if (c) catcur_free(c);
        if (!err_pending())
            for (uint16_t f = 0; f < DISK_FILE_SLOTS; ++f)
                if (marked[f]) {
                    StoreModel(f);
                    cat_add_history(HIST_DTT_SET, f, nullptr);
                }
    }
    if (!err_pending()) RefreshAverageWrite();
}

void CostModel::RestoreDefaultCalibration() {
    ExclusiveSection exclusive;
    delete_rows(OPTSTAT_PARALLEL_READS, -1);
    // This count alone decides whether the models in memory are reset; the number of parallel-read
    // rows deleted plays no part.
    const uint32_t deleted = delete_rows(OPTSTAT_DISK_MODEL, -1);
    cat_add_history(HIST_DTT_UNSET, -1, nullptr);
    // Parallel-read counts in memory keep their values until a restart.
    if (deleted > 0)
        for (uint16_t f = 0; f < DISK_FILE_SLOTS; ++f) SetDefaultDiskModel(f);
}

// Leaves the file's parallel-read count alone, both its row and its value in memory.
void CostModel::ResetDbspaceModel(uint16_t file) {
    if (file >= DISK_FILE_SLOTS) return;
    delete_rows(OPTSTAT_DISK_MODEL, file);
    cat_add_history(HIST_DTT_UNSET, file, nullptr);
    SetDefaultDiskModel(file);
}

// Averages the write times of the open files, weighted by their pages, and moves average_write_ms_
// halfway towards the result. Files of 1000 pages at 4000 us and 3000 pages at 8000 us average 7
// ms; an old value of 5 becomes 6. Each call moves it again. With no pages to weigh, the old value
// stays and no division by zero occurs.
void CostModel::RefreshAverageWrite() {
    double sum = 0, total = 0;
    IOCostModel io(db_);
    for (uint16_t f = 0; f <= 13; ++f) {
        if (!files()->Exists(f) || !files()->IsOpen(f)) continue;
        const double pages = files()->SizePages(f);
        sum += pages * WriteTimeOf(f, static_cast<float>(pages));
        total += pages;
    }
    if (total > 0) average_write_ms_ = 0.5 * average_write_ms_ + 0.5 * sum / (1000.0 * total);
}

uint32_t CostModel::WriteTimeOf(uint16_t file, float band) const {
    const DiskModel &m = disk_models_[file < DISK_FILE_SLOTS ? file : 0];
    return disk_model_time(m.bandSize, m.writeTime, band);
}

// ---- calibration ----

int CostModel::CalibrateDbspace(uint16_t file, uint32_t pages, bool quiet) {
    // Measures one file and returns 1, or 0 when it was not measured. quiet is the pass over all
    // files: a file that is missing, closed or under 3200 pages is skipped without an error. A
    // file named by the user is measured even when small, in the bands that fit.
    IDiskModelFiles *fs = files();
    if (pages == 0) pages = 3200;
    if (file >= DISK_FILE_SLOTS || !fs->Exists(file) || !fs->IsOpen(file)) {
        if (!quiet) err_raise(ERR_NO_DBSPACE);
        return 0;
    }
    const uint32_t size = fs->SizePages(file);
    if (quiet && size < 3200) return 0;
    if (file == DISK_FILE_TEMPORARY && size < pages) {
        err_raise(ERR_NO_DBSPACE);
        return 0;
    }
    ExclusiveSection exclusive;
    // Bands that turn out too large for the file are not measured and keep these defaults. The
    // results gather in the copy m and replace the live model at the end.
    SetDefaultDiskModel(file);
    DiskModel m = disk_models_[file];
    // A multiple of eight lets the last band computed below end exactly at L.
    uint32_t L = size & ~7u;
    if (file == DISK_FILE_TEMPORARY) {
        const uint32_t p = std::min(pages, size);
        L = p != 0 ? std::min(L, p) : std::min(L, 3200u);
    }
    if (L >= 3200) {
        // Bands above 800 are spread over the usable length. For L = 8000, k is 900 and the bands
        // are 1, 200, 800, 1700, 2600, 4400 and 8000.
        const uint32_t k = L / 8 - 100;
        const uint32_t bands[7] = {1, 200, 800, 800 + k, 800 + 2 * k, 800 + 4 * k, 800 + 8 * k};
        memcpy(m.bandSize, bands, sizeof bands);
        // From L = 23200 on, the fifth band is at least 6400, and the fourth is pulled down to
        // 3200; the sizes still ascend.
        if (m.bandSize[4] > 6399) m.bandSize[3] = 3200;
        m.bandSize[7] = m.bandSize[6] + 1;
    }
    IHistRandom &rnd = calibration_random();
    ICalibrationClock *clk = clock();
    std::vector<uint8_t> buffer(page_size());
    std::vector<uint32_t> order;
    // Its tables take about 54 KB, so it is kept off the stack and reused for all bands.
    BandOrder *orders = new BandOrder;
    for (int n = 6; n >= 0; --n) {
        const uint32_t t = m.bandSize[n];
        if (t > L || t == 0) continue;
        double o = 0;
        uint32_t c = 0;
        for (int rep = 0; rep < 4; ++rep) {
            uint32_t v;
            if (t < 3200) {
                // Small bands are repeated side by side to get near 3200 reads: t = 200 gives 16
                // blocks and 3200 reads, t = 1100 two blocks and 2200. From 3200 up, one block of
                // t pages is used and 3200 of its pages are read.
                c = t * (std::min(L, 3200u) / t);
                v = c;
            } else {
                c = 3200;
                v = t;
            }
            // start + v cannot pass L, even for the largest draw.
            const uint32_t start = static_cast<uint32_t>(rnd.Next() / kRandMax * double(L - v));
            auto make_order = [&] {
                if (t <= 3200) orders->Whole(t, rnd, order);
                else orders->Sample(t, rnd, order);
            };
            const double t1 = clk->NowMs();
            for (uint32_t s = start; s < start + v; s += t) {
                make_order();
                for (uint32_t off : order) fs->ReadPage(file, s + off, buffer.data());
            }
            const double t2 = clk->NowMs();
            // Makes as many orders again without reading. The time this takes is subtracted from
            // the first pass, so that what remains is the reads alone: 5000 ms less 20 ms counts
            // as 4980.
            for (uint32_t s = start; s < start + v; s += t) make_order();
            const double t3 = clk->NowMs();
            o += (t2 - t1) - (t3 - t2);
        }
        // The mean of the four repetitions in microseconds, then per page: 4000 ms over 3200 reads
        // is 1250.
        const double us = (o / 4) / 1000 * 1e6;
        const double per = c ? us / c : 0;
        // The subtraction can come out at or below zero on a fast device or a coarse clock, and a
        // negative double must not be converted to unsigned.
        m.readTime[n] = per > 0 ? static_cast<uint32_t>(per) : 0;
        // Writes are not measured. The first four bands take the read time, larger ones six tenths
        // of it: 5000 gives 3000.
        m.writeTime[n] = n <= 3 ? m.readTime[n] : static_cast<uint32_t>(m.readTime[n] * 0.6);
    }
    delete orders;
    // A running maximum, so that a larger band never reads faster than a smaller one: 900, 850,
    // 1200 becomes 900, 900, 1200.
    for (int i = 1; i <= 6; ++i) m.readTime[i] = std::max(m.readTime[i], m.readTime[i - 1]);
    m.seqFactor = 1.0f;
    if (size >= 6400) {
        // Long sequential reads of 64 KB each, straight from the file.
        const uint32_t per_read = std::max<uint32_t>(1, 65536 / page_size());
        std::vector<uint8_t> big(size_t(per_read) * page_size());
        double total = 0;
        for (int rep = 0; rep < 4; ++rep) {
            // L falls below 6400 here when the temporary file was limited to fewer pages; the run
            // is then placed anywhere in the whole file.
            const uint32_t span = L >= 6400 ? L - 6400 : size - 6400;
            const uint32_t start = static_cast<uint32_t>(rnd.Next() / kRandMax * double(span));
            const double t1 = clk->NowMs();
            for (uint32_t p = start; p < start + 6400; p += per_read)
                fs->ReadPages(file, p, std::min(per_read, start + 6400 - p), big.data());
            total += clk->NowMs() - t1;
        }
        if (total / 4 != 0) {
            // Whole microseconds per page: a mean of 3200 ms over 6400 pages is 500. The factor is
            // this over the time of band 1, and the comparison below also rules out a zero
            // divisor. A ratio of 100 / 800 = 0.125 is raised to 0.2.
            const double s = static_cast<uint32_t>((total / 4) / 1000 * 1e6 / 6400);
            if (s < m.readTime[0]) {
                m.seqFactor = static_cast<float>(s / m.readTime[0]);
                if (m.seqFactor < 0.2f) m.seqFactor = 0.2f;
                // As the stored row keeps it.
                m.seqFactor = disk_model_seq_factor(disk_model_seq_millionths(m.seqFactor));
            }
        }
    }
    m.readTime[7] = m.readTime[6];
    m.writeTime[7] = m.writeTime[6];
    const uint16_t parallel = disk_models_[file].parallelReads;
    disk_models_[file] = m;
    disk_models_[file].parallelReads = parallel;
    StoreModel(file);
    // Follows StoreModel and writes a row of its own, as the model row has no place for the count.
    // The temporary file is left out.
    if (file != DISK_FILE_TEMPORARY) CalibrateParallelReads(file);
    cat_add_history(HIST_DTT_SET, file, nullptr);
    return 1;
}

void CostModel::CalibrateAllDbspaces() {
    int measured = 0;
    // An error stops the loop, and files measured before it keep their new models. If every file
    // was skipped, for instance because all are under 3200 pages, 269 is raised.
    for (uint16_t f = 0; f <= 12 && !err_pending(); ++f)
        if (files()->Exists(f)) measured += CalibrateDbspace(f, 0, true);
    if (measured == 0 && !err_pending()) err_raise(ERR_NO_DBSPACE);
    if (!err_pending()) RefreshAverageWrite();
}

// Times about 4096 random reads with 1, 2, 4 and up to 128 started together, and stops when
// doubling no longer cuts the time to 70 percent. The count is half the last level tried. Times of
// 1000, 600 and 580 ms give 2: 600 passes, the base becomes their mean of 800, and 580 is over
// 560. Files of up to 9999 pages return 1 with nothing stored.
uint16_t CostModel::CalibrateParallelReads(uint16_t file) {
    IDiskModelFiles *fs = files();
    if (file >= DISK_FILE_SLOTS || !fs->Exists(file) || fs->SizePages(file) <= 9999) return 1;
    ExclusiveSection exclusive;
    IHistRandom &rnd = calibration_random();
    ICalibrationClock *clk = clock();
    const uint32_t in_use = fs->PagesInUse(file);
    double p = -1;
    uint32_t b = 1;
    std::vector<uint32_t> started;
    for (int i = 0;; ++i) {
        // Pages left from the previous level would be served from the cache and make this one look
        // faster. It is done before t0, so its own cost is not counted.
        fs->EmptyCache();
        b = 1u << i;
        const double t0 = clk->NowMs();
        for (uint32_t r = 0; r < 4096 / b; ++r) {
            started.clear();
            for (uint32_t k = 0; k < b; ++k) {
                // Draws among the first 95 percent of the pages in use and lifts anything lower to
                // page 11, so pages 0 to 10 are not read.
                const uint32_t page =
                    std::max<uint32_t>(11, static_cast<uint32_t>(in_use * (rnd.Next() / kRandMax) * 0.95));
                fs->StartRead(file, page);
                started.push_back(page);
            }
            fs->WaitRead(file, started.back());
            for (uint32_t page : started) fs->ReleaseRead(file, page);
        }
        double d = clk->NowMs() - t0;
        if (p >= 0) {
            if (d > 0.7 * p) break;
            // The next level is held against this mean, not against the raw time, which softens
            // the effect of one unusually quick or slow run.
            d = (d + p) / 2;
        }
        if (i == 7) break;
        p = d;
    }
    const uint16_t count = static_cast<uint16_t>(b * 0.5);
    disk_models_[file].parallelReads = count ? count : 1;
    write_row(OPTSTAT_PARALLEL_READS, file, OPTSTAT_FORMAT_PARALLEL, parallel_reads_encode(disk_models_[file].parallelReads));
    return disk_models_[file].parallelReads;
}

void CostModel::CalibrateAllParallelReads() {
    for (uint16_t f = 0; f <= 12 && !err_pending(); ++f)
        if (files()->Exists(f) && files()->IsOpen(f)) CalibrateParallelReads(f);
}

// ---- the system procedures ----

std::vector<std::array<int64_t, 3>> ov_get_dtt(Database *db, int64_t file) {
    CostModel *cm = db_cost_model(db);
    // Tested on the 64-bit value before it is narrowed; 65536 would otherwise become file 0.
    if (cm == nullptr || file < 0 || file >= DISK_FILE_SLOTS) return {};
    return cm->ListDiskModel(static_cast<uint16_t>(file));
}

void ov_load_cost_model(Connection *c, const char *owner, const char *table_name) {
    // DBA authority, as the calibration statement asks; it carries the right
    // to read every user's table. Catalog tables are not models' sources.
    if (c == nullptr || !c->HasAuthority(USER_AUTH_DBA)) {
        err_raise_permission(MSG_NEEDS_DBA, "ov_load_cost_model");
        return;
    }
    CostModel *cm = db_cost_model(c->database);
    if (cm == nullptr || c->database == nullptr) return;
    TableDef *table = nullptr;
    if (table_name != nullptr && *table_name)
        cat_catalog_services(c->database)->FindTableByName(owner, table_name, &table, true, true);
    if (table != nullptr && cat_is_system_table_id(table->table_id)) {
        table->Release();
        err_raise_permission(MSG_NEEDS_DBA, "ov_load_cost_model");
        return;
    }
    // A table that was not found, with no error raised, is still passed on as null:
    // LoadCostModelTable raises 386 for it, and the code below turns that into the
    // invalid-argument error.
    if (table != nullptr || !err_pending()) cm->LoadCostModelTable(table);
    if (table) table->Release();
    // A missing table, a bad table or a bad row: the argument is invalid.
    if (err_pending() && err_current_index() != ERR_PERMISSION) {
        err_clear();
        err_raise3(ERR_BAD_ARGUMENT, "ov_load_cost_model", "1", "INVALID");
    }
}

// ---- the calibration statement ----

namespace {

// A TEMPORARY size in pages: none or PAGES as it stands, else bytes, KB,
// MB, GB or TB by the page size (at most the largest page count).
uint32_t size_in_pages(uint32_t n, int32_t unit, uint32_t page_size) {
    static const uint32_t shifts[] = {0, 0, 0, 10, 20, 30, 40};
    // 10 MB with 4096-byte pages is 10485760 / 4096 = 2560 pages. The division truncates, so less
    // than one page gives 0, which CalibrateDbspace takes as 3200.
    if (unit <= 1 || unit > 6 || page_size == 0) return n;
    const uint64_t bytes = uint64_t(n) << shifts[unit];
    const uint64_t pages = (unit == 2 ? uint64_t(n) : bytes) / page_size;
    return pages > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(pages);
}

}  // namespace

void stats_calibrate_statement(Connection *c, const pa_Calibrate *s) {
    if (c == nullptr || s == nullptr) return;
    if (!c->HasAuthority(USER_AUTH_DBA)) {
        err_raise_permission(MSG_NEEDS_DBA, "ALTER DATABASE CALIBRATE");
        return;
    }
    CostModel *cm = db_cost_model(c->database);
    if (cm == nullptr) return;
    switch (s->kind) {
    case PA_CALIBRATE_SERVER: cm->CalibrateAllDbspaces(); break;
    case PA_CALIBRATE_DBSPACE:
        if (s->dbspace == nullptr) {
            // No dbspace name means the temporary file, the one case in which a size is passed on.
            cm->CalibrateDbspace(DISK_FILE_TEMPORARY, size_in_pages(s->size, s->unit, c->database->page_size), false);
        } else {
            IFile *file = nullptr;
            if (cat_catalog_services(c->database)->FindDbspaceByName(s->dbspace->name, nullptr, &file) && file) {
                // The number is read while the reference is still held; file must not be used
                // after Release.
                const uint16_t id = file->FileId();
                file->Release();
                cm->CalibrateDbspace(id, 0, false);
            } else if (!err_pending()) {
                err_raise(ERR_NO_DBSPACE);
            }
        }
        break;
    case PA_CALIBRATE_RESTORE: cm->RestoreDefaultCalibration(); break;
    case PA_CALIBRATE_READ: cm->CalibrateAllParallelReads(); break;
    default: break;
    }
    if (!err_pending()) cm->RefreshAverageWrite();
}
