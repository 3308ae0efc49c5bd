// What the log and commit benchmarks share: a scratch directory of their
// own under ORV_TEST_TMP (or TMPDIR, or /tmp), and the machine's raw
// durable-write rate on that file system (one 4 KB pwrite and fdatasync an
// iteration), the physical limit a durable flush or commit is set beside.
#pragma once

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

inline std::string bench_scratch_dir(const char *name) {
    const char *base = getenv("ORV_TEST_TMP");
    if (!base || !*base) base = getenv("TMPDIR");
    std::string t = std::string(base && *base ? base : "/tmp") + "/" + name + ".XXXXXX";
    std::vector<char> d(t.begin(), t.end());
    d.push_back(0);
    return mkdtemp(d.data()) ? std::string(d.data()) : std::string("/tmp");
}

inline void bench_raw_fdatasync(benchmark::State &state, const char *name) {
    const std::string dir = bench_scratch_dir(name), path = dir + "/bench.raw";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    std::vector<uint8_t> page(4096, 7);
    for (auto _ : state) {
        if (pwrite(fd, page.data(), page.size(), 4096) != ssize_t(page.size()) || fdatasync(fd) != 0) {
            state.SkipWithError("pwrite or fdatasync failed");
            break;
        }
    }
    close(fd);
    unlink(path.c_str());
    rmdir(dir.c_str());
    state.SetItemsProcessed(state.iterations());
}
