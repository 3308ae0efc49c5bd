// The evaluation kernels per value beside SQLite computing the same
// arithmetic. Ours: 10^6 pairs of values held in memory, each pair through
// the kernel of its operation code, called directly as the byte-code
// machine does (checked int32 add and multiply, int32 divide, int64 add,
// multiply and divide, double add, multiply and divide, 30-digit decimal
// add, multiply and divide with a new result buffer per value, released).
// The integer kernels run checked: ansi_integer_overflow is on, under
// which the 64-bit codes check their result as the 32-bit checked codes do.
// Peer: an in-memory SQLite table of the same 10^6 rows, `SELECT a op b
// FROM t` stepped and its column read, minus the bare scan `SELECT b FROM
// t` stepped and its column read (each the best of three interleaved
// runs), so what is compared is reading the other operand and the
// arithmetic. SQLite has no 30-digit decimal type: its peer for the
// decimal cases is its REAL arithmetic on the same numbers. Both sides run
// in memory with no durability. After the runs the program prints each
// operation's time per value on both sides and the ratio SQLite / ours
// (above 1: ours is faster), each side's median over its repetitions.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/build/dfe_eval_kernels.h"
#include "engine/build/option_snapshot.h"
#include "engine/store/heap.h"
#include "engine/values/decimal.h"
#include "engine/values/value.h"
#include "engine/values/value_convert.h"

namespace {

constexpr int kRows = 1000000;
enum Kind { K_INT, K_BIGINT, K_DOUBLE, K_DECIMAL };
const char *const kColumns[4][2] = {{"i1", "i2"}, {"l1", "l2"}, {"d1", "d2"}, {"n1", "n2"}};

struct Data {
    std::vector<int32_t> i1, i2;
    std::vector<int64_t> l1, l2;
    std::vector<double> d1, d2;
    std::vector<std::string> n1, n2;  // 30 significant digits
    Data() {
        std::mt19937 rng(7);
        for (int r = 0; r < kRows; r++) {
            i1.push_back(int32_t(rng() % 40000) - 20000);
            i2.push_back(int32_t(rng() % 40000) + 1);
            l1.push_back(int64_t(rng()) * 1000 - 2000000000000ll);
            l2.push_back(int64_t(rng() % 1000000) + 1);
            d1.push_back(double(int32_t(rng())) / 7.0);
            d2.push_back(double(rng() % 100000 + 1) / 3.0);
            auto decimal = [&]() {
                std::string s = std::to_string(1 + rng() % 9);
                for (int k = 0; k < 23; k++) s += char('0' + rng() % 10);
                s += ".";
                for (int k = 0; k < 6; k++) s += char('0' + rng() % 10);
                return s;
            };
            n1.push_back(decimal());
            n2.push_back(decimal());
        }
    }
};
const Data &data() {
    static Data d;
    return d;
}

// Our side: the values as records, made once.
struct Values {
    a_heap_handle heap = 0;
    std::vector<a_value> a[4], b[4];
    a_option_snapshot snap{};
    Values() {
        heap_create(&heap, HEAP_KIND_PLAIN);
        snap.values[OPTSNAP_DIVIDE_BY_ZERO_ERROR] = 1;
        snap.values[OPTSNAP_ANSI_INTEGER_OVERFLOW] = 1;
        snap.values[OPTSNAP_PRECISION] = 30;
        snap.values[OPTSNAP_SCALE] = 6;
        const Data &d = data();
        for (int k = 0; k < 4; k++) {
            a[k].resize(kRows);
            b[k].resize(kRows);
        }
        for (int r = 0; r < kRows; r++) {
            for (int k = 0; k < 4; k++) {
                val_init(a[k][r]);
                val_init(b[k][r]);
            }
            val_set_int32(a[K_INT][r], 5, d.i1[r]);
            val_set_int32(b[K_INT][r], 5, d.i2[r]);
            val_set_int64(a[K_BIGINT][r], 7, d.l1[r], nullptr);
            val_set_int64(b[K_BIGINT][r], 7, d.l2[r], nullptr);
            val_set_real(a[K_DOUBLE][r], 12, d.d1[r]);
            val_set_real(b[K_DOUBLE][r], 12, d.d2[r]);
            set_decimal(a[K_DECIMAL][r], d.n1[r]);
            set_decimal(b[K_DECIMAL][r], d.n2[r]);
        }
    }
    void set_decimal(a_value &v, const std::string &text) {
        uint8_t buf[DEC_MAX_BYTES + 2];
        dec_from_text_exact(text.c_str(), text.size(), buf, 30);
        a_numeric_buffer *nb = eval_new_numeric_buffer(reinterpret_cast<const void *>(heap), dec_buffer_size(buf[0]));
        memcpy(nb->payload, buf, size_t(dec_buffer_size(buf[0])));
        val_set_buffer(v, nb, 9, uint16_t(30 | 6 << 8));
    }
};
Values &values() {
    static Values v;
    return v;
}

// The kernel of the code called per value, as the byte-code machine calls
// it: the context made once, the result's NULL indicator cleared per value,
// a decimal result's buffer released per value.
void ours(benchmark::State &state, Kind kind, uint32_t code, int domain) {
    Values &v = values();
    const uint32_t aux = kind == K_DECIMAL ? uint32_t(30 | 6 << 8) : 0u;
    const dfe_eval_kernel kernel = dfe_eval_kernels[code];
    int result_null = 0;
    dfe_eval_context ctx;
    dfe_eval_context_init(&ctx, nullptr, reinterpret_cast<const void *>(v.heap), &v.snap, &result_null);
    for (auto _ : state) {
        uint64_t sum = 0;
        for (int r = 0; r < kRows; r++) {
            const a_value args[2] = {v.a[kind][r], v.b[kind][r]};
            result_null = 0;
            const dfe_kernel_words w = kernel(args, &ctx, aux, nullptr);
            if (kind == K_DECIMAL) {
                auto *b = reinterpret_cast<a_numeric_buffer *>(w.word0);
                sum += b->payload[0];
                heap_delete(b);
            } else {
                sum += w.word0 + w.word1;
            }
        }
        benchmark::DoNotOptimize(sum);
    }
    if (ctx.failed) state.SkipWithError("a kernel failed");
    state.SetItemsProcessed(state.iterations() * kRows);
}

sqlite3 *peer_db() {
    static sqlite3 *db = [] {
        sqlite3 *d = nullptr;
        sqlite3_open(":memory:", &d);
        sqlite3_exec(d, "CREATE TABLE t(i1 INTEGER, i2 INTEGER, l1 INTEGER, l2 INTEGER, d1 REAL, d2 REAL, n1 REAL, n2 REAL)",
                     nullptr, nullptr, nullptr);
        sqlite3_exec(d, "BEGIN", nullptr, nullptr, nullptr);
        sqlite3_stmt *ins = nullptr;
        sqlite3_prepare_v2(d, "INSERT INTO t VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)", -1, &ins, nullptr);
        const Data &x = data();
        for (int r = 0; r < kRows; r++) {
            sqlite3_bind_int(ins, 1, x.i1[r]);
            sqlite3_bind_int(ins, 2, x.i2[r]);
            sqlite3_bind_int64(ins, 3, x.l1[r]);
            sqlite3_bind_int64(ins, 4, x.l2[r]);
            sqlite3_bind_double(ins, 5, x.d1[r]);
            sqlite3_bind_double(ins, 6, x.d2[r]);
            sqlite3_bind_double(ins, 7, strtod(x.n1[r].c_str(), nullptr));
            sqlite3_bind_double(ins, 8, strtod(x.n2[r].c_str(), nullptr));
            sqlite3_step(ins);
            sqlite3_reset(ins);
        }
        sqlite3_finalize(ins);
        sqlite3_exec(d, "COMMIT", nullptr, nullptr, nullptr);
        return d;
    }();
    return db;
}

// Seconds to step a prepared query to its end, reading its one column.
double run_query(sqlite3_stmt *s) {
    const auto t0 = std::chrono::steady_clock::now();
    uint64_t sum = 0;
    while (sqlite3_step(s) == SQLITE_ROW) {
        sum += uint64_t(sqlite3_column_int64(s, 0));
    }
    sqlite3_reset(s);
    benchmark::DoNotOptimize(sum);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void peer(benchmark::State &state, Kind kind, const char *op) {
    sqlite3 *db = peer_db();
    const std::string a = kColumns[kind][0], b = kColumns[kind][1];
    const std::string arith = "SELECT " + a + " " + op + " " + b + " FROM t";
    const std::string bare = "SELECT " + b + " FROM t";
    sqlite3_stmt *qa = nullptr, *qb = nullptr;
    sqlite3_prepare_v2(db, arith.c_str(), -1, &qa, nullptr);
    sqlite3_prepare_v2(db, bare.c_str(), -1, &qb, nullptr);
    // The bare scan is most of each query's time, so each side is the best
    // of three interleaved runs before the difference is taken.
    for (auto _ : state) {
        double best_arith = 1e9, best_bare = 1e9;
        for (int k = 0; k < 3; k++) {
            const double a_time = run_query(qa), b_time = run_query(qb);
            if (a_time < best_arith) best_arith = a_time;
            if (b_time < best_bare) best_bare = b_time;
        }
        const double t = best_arith - best_bare;
        state.SetIterationTime(t > 1e-6 ? t : 1e-6);
    }
    sqlite3_finalize(qa);
    sqlite3_finalize(qb);
    state.SetItemsProcessed(state.iterations() * kRows);
}

void register_all() {
    struct Op {
        const char *name;
        Kind kind;
        uint32_t code;
        int domain;
        const char *sql;
    } ops[] = {
        {"int32_checked_add", K_INT, 11, 5, "+"}, {"int32_checked_mul", K_INT, 31, 5, "*"},
        {"int32_div", K_INT, 32, 5, "/"},         {"int64_add", K_BIGINT, 4, 7, "+"},
        {"int64_mul", K_BIGINT, 24, 7, "*"},      {"int64_div", K_BIGINT, 34, 7, "/"},
        {"double_add", K_DOUBLE, 7, 12, "+"},     {"double_mul", K_DOUBLE, 27, 12, "*"},
        {"double_div", K_DOUBLE, 37, 12, "/"},    {"decimal30_add", K_DECIMAL, 8, 9, "+"},
        {"decimal30_mul", K_DECIMAL, 28, 9, "*"}, {"decimal30_div", K_DECIMAL, 38, 9, "/"},
    };
    for (const Op &o : ops) {
        const std::string base = std::string(o.name) + "_1e6";
        benchmark::RegisterBenchmark((base + "/ours").c_str(),
                                     [o](benchmark::State &s) { ours(s, o.kind, o.code, o.domain); })
            ->Iterations(5)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((base + "/peer").c_str(), [o](benchmark::State &s) { peer(s, o.kind, o.sql); })
            ->UseManualTime()
            ->Iterations(3)
            ->Unit(benchmark::kMillisecond);
    }
}

// The console report, and each run's time per value kept by name for the
// table of ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        benchmark::ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs) {
            if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
            // Milliseconds per iteration of 10^6 values: nanoseconds per value.
            times[r.run_name.function_name].push_back(r.GetAdjustedRealTime() * 1e6 / kRows);
        }
    }
    void PrintRatios() const {
        printf("\n%-18s %14s %14s %8s\n", "per value", "ours ns", "sqlite ns", "ratio");
        for (const auto &[name, ours] : times) {
            const std::string::size_type slash = name.rfind("/ours");
            if (slash == std::string::npos || slash + 5 != name.size()) continue;
            const auto peer = times.find(name.substr(0, slash) + "/peer");
            if (peer == times.end()) continue;
            const double a = median(ours), b = median(peer->second);
            printf("%-18s %14.2f %14.2f %8.2f\n", name.substr(0, slash).c_str(), a, b, a > 0 ? b / a : 0.0);
        }
    }

private:
    static double median(std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    }
    std::map<std::string, std::vector<double>> times;
};

}  // namespace

int main(int argc, char **argv) {
    register_all();
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}
