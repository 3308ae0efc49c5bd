// Disk models: for each database file (0-12 the main file and dbspaces, 14,
// 15 the temporary file; 13 is the transaction log and carries none) the
// time to read and to write one page when reads are scattered over bands of
// eight sizes, a factor for long sequential reads and the number of reads
// the device serves at once. Models start from defaults by page size, are
// measured by calibration, loaded from a user table, listed, and stored in
// ISYSOPTSTAT (catalog table 51) rows:
//   stat_id 1 (model), format 2: 92 bytes, little-endian 32-bit words:
//     version 7; B[0..6]; R[0..6]; W[0..6]; seqFactor x 1e6 truncated;
//   stat_id 1, format 1: 60 bytes: version 7; R[0..6]; W[0..6] (band sizes
//     and factor take the defaults);
//   stat_id 2 (parallel reads), format 3: 4 bytes, the count.
// Only formats 2 and 3 are written; formats 1 and 2 are read.
//
// IOCostModel turns a file's model into per-page times for the optimizer.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <string>

class Database;

enum : uint16_t {
    DISK_FILE_SLOTS = 16,
    DISK_FILE_LOG = 13,
    DISK_FILE_TEMPORARY = 15,
};
enum : uint32_t {
    OPTSTAT_DISK_MODEL = 1,
    OPTSTAT_PARALLEL_READS = 2,
    OPTSTAT_FORMAT_SHORT = 1,
    OPTSTAT_FORMAT_MODEL = 2,
    OPTSTAT_FORMAT_PARALLEL = 3,
    DISK_MODEL_VERSION = 7,
    DISK_MODEL_ROW_BYTES = 92,
    DISK_MODEL_SHORT_ROW_BYTES = 60,
    PARALLEL_READS_ROW_BYTES = 4,
};

struct DiskModel {
    uint16_t parallelReads = 1;
    uint32_t bandSize[8] = {};
    uint32_t readTime[8] = {};
    uint32_t writeTime[8] = {};
    float seqFactor = 1.0f;
};

// The built-in model of a page size (2, 4, 8, 16 or 32 KB; any other size
// takes the nearest of them): all eight bands and times, seqFactor 1.0;
// parallelReads is left as it was.
void disk_model_set_defaults(DiskModel &m, uint32_t page_size);

// The sequential factor in the millionths the stored row keeps: rounded to
// the nearest, so that a factor read back from its row gives the same
// millionths again (truncating the float's product loses one each time a
// model is loaded and saved), and the float a count of millionths reads as.
uint32_t disk_model_seq_millionths(float factor);
float disk_model_seq_factor(uint32_t millionths);

// The 92-byte format 2 row of a model.
std::string disk_model_encode(const DiskModel &m);
// Reads a format 1 or 2 row into m over the defaults of the page size.
// False (m unchanged) for a short row or a version other than 7.
bool disk_model_decode(const std::string &data, uint32_t format, uint32_t page_size, DiskModel &m);
// The 4-byte format 3 row.
std::string parallel_reads_encode(uint16_t count);

// The per-page times of the database's file models. A per-statement
// instance carries the exchange start-up and per-row costs (tuning
// parameters "exchange_startup_cost" and "exchange_row_cost").
class Connection;

class IOCostModel {
public:
    explicit IOCostModel(Database *db) : database(db) {}
    virtual ~IOCostModel() = default;
    virtual double SeqFactor(uint16_t file);
    // Microseconds per page of reads scattered over `band` pages: R[6] from
    // B[6] up; else interpolated between the bands around it in signed
    // 32-bit arithmetic with truncating division.
    virtual uint32_t ReadTime(uint16_t file, float band);
    virtual uint32_t WriteTime(uint16_t file, float band);
    // ReadTime(pages) / R[0], at least 1.
    virtual float RelativeReadCost(uint16_t file, uint32_t pages);
    // The exchange costs of a statement of the connection: its tuning
    // parameters, else those set for every connection; one not set as an
    // integer (or set below 0) keeps the default.
    void ReadExchangeCosts(Connection *c);

    Database *database;
    uint32_t exchangeStartupCost = 5000;
    uint32_t exchangeRowCost = 2;

protected:
    // The file's model (the defaults of the page size when the database
    // has no cost model); tests answer their own.
    virtual const DiskModel &ModelOf(uint16_t file);

private:
    DiskModel fallback_;
};

// Constant times: ReadTime 1200, WriteTime 720, RelativeReadCost 1.
class KP_IOCostModel final : public IOCostModel {
public:
    using IOCostModel::IOCostModel;
    uint32_t ReadTime(uint16_t, float) override { return 1200; }
    uint32_t WriteTime(uint16_t, float) override { return 720; }
    float RelativeReadCost(uint16_t, uint32_t) override { return 1.0f; }
};

// The interpolation over one array of times (the shared body of ReadTime
// and WriteTime).
uint32_t disk_model_time(const uint32_t bands[8], const uint32_t times[8], float band);
