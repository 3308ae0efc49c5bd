// Helpers of the locale tests: running a reference tool on bytes, and
// converting through a holder with the input split at a given offset and the
// output drained in small pieces.
#pragma once
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "tests/support/test_files.h"
#include "utils/locale/converters.h"

namespace locale_test {

inline std::string scratch_dir() { return scratch_subdir("locale"); }

// Runs `command` with `input` on its standard input; returns its standard
// output, or sets *ok to false when the command failed.
inline std::string run_tool(const std::string &command, const std::string &input, bool *ok) {
    std::string in_path = scratch_dir() + "/tool_in_" + std::to_string(getpid());
    FILE *f = fopen(in_path.c_str(), "wb");
    fwrite(input.data(), 1, input.size(), f);
    fclose(f);
    std::string cmd = command + " < '" + in_path + "' 2>/dev/null";
    FILE *p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int rc = pclose(p);
    if (ok) *ok = rc == 0;
    remove(in_path.c_str());
    return out;
}

struct Converted {
    std::string bytes;
    int worst = 0;
    uint8_t status = 0;
};

// Converts `in` through `holder`: the input in two calls split at `split`
// (the second one final), the output drained `out_piece` bytes at a time
// into a buffer whose first byte sits at an odd address when `odd` is set.
inline Converted convert(CSConverter &holder, const std::string &in, size_t split, size_t out_piece = 4096,
                         bool odd = false) {
    Converted r;
    CharsetConverterBase *c = holder.converter();
    c->Reset();
    ConvertScratch scratch;
    thread_local uint8_t buf[8192 + 2];
    const uint8_t *p = reinterpret_cast<const uint8_t *>(in.data());
    const uint8_t *mid = p + split;
    const uint8_t *end = p + in.size();
    for (int part = 0; part < 2; ++part) {
        const uint8_t *part_end = part == 0 ? mid : end;
        bool final = part == 1;
        for (int guard = 0; guard < 100000; ++guard) {
            uint8_t *o = buf + (odd ? 1 : 0);
            uint8_t *o_end = o + out_piece;
            int res = c->Convert(&scratch, &o, o_end, &p, part_end, final);
            r.bytes.append(reinterpret_cast<char *>(buf + (odd ? 1 : 0)), size_t(o - buf - (odd ? 1 : 0)));
            if (res > 1) {
                if (res > r.worst) r.worst = res;
                r.status = c->status;
                return r;
            }
            if (res == 0 && p == part_end) break;
            if (res == 0 && o == buf + (odd ? 1 : 0) && p == part_end) break;
        }
    }
    r.status = c->status;
    return r;
}

inline std::string hex(const std::string &s) {
    static const char *d = "0123456789ABCDEF";
    std::string h;
    for (unsigned char c : s) {
        h += d[c >> 4];
        h += d[c & 15];
        h += ' ';
    }
    return h;
}

inline std::string unhex(const char *h) {
    std::string s;
    while (*h) {
        while (*h == ' ') ++h;
        if (!*h) break;
        s += char(strtol(std::string(h, 2).c_str(), nullptr, 16));
        h += 2;
    }
    return s;
}

}  // namespace locale_test
