// Disk model defaults, the ISYSOPTSTAT row forms and IOCostModel.
#include "engine/stats/disk_model.h"

#include <math.h>
#include <string.h>

#include "engine/catalog/tuning.h"
#include "engine/request/conn_settings.h"
#include "engine/server/database.h"
#include "engine/stats/cost_model.h"

namespace {

constexpr uint32_t kBands[8] = {1, 40, 80, 200, 400, 800, 3200, 3201};

struct Defaults {
    uint32_t page_size;
    uint32_t read[8];
    uint32_t write[8];
};

// Rows ascend by page size, since disk_model_set_defaults keeps the last row that is not above the
// size asked for. Write times equal the read times in the first three bands and are six tenths of
// them, truncated, after that: 3360 gives 2016.
constexpr Defaults kDefaults[5] = {
    {2048,
     {810, 1280, 2060, 3360, 8300, 12680, 16040, 16040},
     {810, 1280, 2060, 2016, 4980, 7608, 9624, 9624}},
    {4096,
     {500, 540, 730, 1810, 4850, 7210, 10229, 10229},
     {500, 540, 730, 1086, 2910, 4326, 6137, 6137}},
    {8192,
     {1640, 3690, 4500, 8040, 11580, 13900, 16050, 16050},
     {1640, 3690, 4500, 4824, 6948, 8340, 9630, 9630}},
    {16384,
     {2770, 7280, 8270, 12110, 14730, 16450, 17760, 17760},
     {2770, 7280, 8270, 7266, 8838, 9870, 10656, 10656}},
    {32768,
     {3669, 10408, 12846, 15918, 17576, 18424, 19800, 19800},
     {3669, 10408, 12846, 9550, 10545, 11054, 11880, 11880}},
};

void put_word(std::string &out, uint32_t w) {
    for (int k = 0; k < 4; ++k) out.push_back(static_cast<char>((w >> (8 * k)) & 0xFF));
}

uint32_t get_word(const std::string &in, size_t at) {
    uint32_t w = 0;
    for (int k = 0; k < 4; ++k) w |= uint32_t(static_cast<uint8_t>(in[at + k])) << (8 * k);
    return w;
}

}  // namespace

// Takes the largest built-in size not above page_size: 6000 uses the 4096 row. Sizes under 2048
// match no row in the loop and get the first one from the check after it.
void disk_model_set_defaults(DiskModel &m, uint32_t page_size) {
    const Defaults *d = &kDefaults[1];
    for (const Defaults &row : kDefaults)
        if (page_size >= row.page_size) d = &row;
    if (page_size < 2048) d = &kDefaults[0];
    memcpy(m.bandSize, kBands, sizeof kBands);
    memcpy(m.readTime, d->read, sizeof d->read);
    memcpy(m.writeTime, d->write, sizeof d->write);
    m.seqFactor = 1.0f;
}

uint32_t disk_model_seq_millionths(float factor) {
    const double x = static_cast<double>(factor) * 1e6;
    return x <= 0 ? 0 : static_cast<uint32_t>(llround(x));
}

float disk_model_seq_factor(uint32_t millionths) { return static_cast<float>(millionths / 1e6); }

// Seven entries of each array are written, as the eighth follows from the seventh when the row is
// read: 1 + 7 + 7 + 7 + 1 words make 92 bytes. parallelReads is not in this row and needs its own.
std::string disk_model_encode(const DiskModel &m) {
    std::string out;
    out.reserve(DISK_MODEL_ROW_BYTES);
    put_word(out, DISK_MODEL_VERSION);
    for (int i = 0; i < 7; ++i) put_word(out, m.bandSize[i]);
    for (int i = 0; i < 7; ++i) put_word(out, m.readTime[i]);
    for (int i = 0; i < 7; ++i) put_word(out, m.writeTime[i]);
    put_word(out, disk_model_seq_millionths(m.seqFactor));
    return out;
}

bool disk_model_decode(const std::string &data, uint32_t format, uint32_t page_size, DiskModel &m) {
    const size_t need = format == OPTSTAT_FORMAT_MODEL ? DISK_MODEL_ROW_BYTES : DISK_MODEL_SHORT_ROW_BYTES;
    if ((format != OPTSTAT_FORMAT_MODEL && format != OPTSTAT_FORMAT_SHORT) || data.size() < need) return false;
    if (get_word(data, 0) != DISK_MODEL_VERSION) return false;
    // The copy starts from m so that parallelReads, which neither the row nor the defaults set,
    // survives. The defaults supply the band sizes that a format 1 row lacks.
    DiskModel r = m;
    disk_model_set_defaults(r, page_size);
    size_t at = 4;
    if (format == OPTSTAT_FORMAT_MODEL) {
        for (int i = 0; i < 7; ++i, at += 4) r.bandSize[i] = get_word(data, at);
        r.bandSize[7] = r.bandSize[6] + 1;
    }
    for (int i = 0; i < 7; ++i, at += 4) r.readTime[i] = get_word(data, at);
    r.readTime[7] = r.readTime[6];
    for (int i = 0; i < 7; ++i, at += 4) r.writeTime[i] = get_word(data, at);
    r.writeTime[7] = r.writeTime[6];
    r.seqFactor = format == OPTSTAT_FORMAT_MODEL ? disk_model_seq_factor(get_word(data, at)) : 1.0f;
    m = r;
    return true;
}

std::string parallel_reads_encode(uint16_t count) {
    std::string out;
    put_word(out, count);
    return out;
}

// Finds the first band size above n and interpolates from the one before it. With the 4096
// defaults a band of 60 lies between 40 and 80: 540 + 20 * 190 / 40 = 635. The eighth band and
// time are not read here.
uint32_t disk_model_time(const uint32_t bands[8], const uint32_t times[8], float band) {
    if (!(band == band) || band < 0.0f) return times[0];
    if (band >= static_cast<float>(bands[6])) return times[6];
    const uint32_t n = static_cast<uint32_t>(static_cast<int32_t>(band));
    int i = 0;
    while (i < 7 && !(n < bands[i])) ++i;
    if (i == 0) return times[0];
    if (i == 7) return times[6];
    // Signed 32-bit arithmetic with truncating division; the product wraps
    // as the 32-bit machine's does.
    const int32_t dn = static_cast<int32_t>(n - bands[i - 1]);
    const int32_t dt = static_cast<int32_t>(times[i] - times[i - 1]);
    const int32_t db = static_cast<int32_t>(bands[i] - bands[i - 1]);
    const int32_t product = static_cast<int32_t>(static_cast<uint32_t>(dn) * static_cast<uint32_t>(dt));
    if (db == 0) return times[i - 1];
    return static_cast<uint32_t>(static_cast<int32_t>(times[i - 1]) + product / db);
}

const DiskModel &IOCostModel::ModelOf(uint16_t file) {
    if (CostModel *cm = db_cost_model(database))
        if (const DiskModel *m = cm->disk_model(file)) return *m;
    // Reached without a cost model or for a file number it has no slot for. fallback_ is refilled
    // on each such call, so the reference returned shows the latest fill, not a private copy.
    disk_model_set_defaults(fallback_, database ? database->page_size : 4096);
    return fallback_;
}

double IOCostModel::SeqFactor(uint16_t file) { return ModelOf(file).seqFactor; }

uint32_t IOCostModel::ReadTime(uint16_t file, float band) {
    const DiskModel &m = ModelOf(file);
    return disk_model_time(m.bandSize, m.readTime, band);
}

uint32_t IOCostModel::WriteTime(uint16_t file, float band) {
    const DiskModel &m = ModelOf(file);
    return disk_model_time(m.bandSize, m.writeTime, band);
}

// With the 4096 defaults, 80 pages cost 730 / 500 = 1.46. ReadTime is called virtually, so a
// subclass's times count in the numerator while the divisor comes from ModelOf.
float IOCostModel::RelativeReadCost(uint16_t file, uint32_t pages) {
    const DiskModel &m = ModelOf(file);
    const uint32_t r0 = m.readTime[0];
    if (r0 == 0) return 1.0f;
    const float r = static_cast<float>(ReadTime(file, static_cast<float>(pages))) / static_cast<float>(r0);
    return r < 1.0f ? 1.0f : r;
}

namespace {

void read_cost(Connection *c, const char *name, uint32_t *out) {
    int32_t v = 0;
    // The process store is asked when there is no connection or it lacks the name. A negative
    // value found on the connection ends the search too: it is dropped and *out keeps its default.
    if ((c && tuning_get_int(conn_internal_options(c), name, &v)) || tuning_get_int(tuning_process_store(), name, &v)) {
        if (v >= 0) *out = static_cast<uint32_t>(v);
    }
}

}  // namespace

void IOCostModel::ReadExchangeCosts(Connection *c) {
    read_cost(c, "exchange_startup_cost", &exchangeStartupCost);
    read_cost(c, "exchange_row_cost", &exchangeRowCost);
}
