// What the crash tests share: the dump tool's reading of a whole log file.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>

#include "tests/support/test_files.h"

namespace recovery_test {

// The interpreter python3 names, asked once: a launcher in front of it
// (a version manager's shim) can take seconds to start each time.
inline const std::string &python_interpreter() {
    static const std::string path = [] {
        std::string out;
        if (run_program({"python3", "-c", "import sys; print(sys.executable)"}, &out) != 0) return std::string("python3");
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
        return out.empty() ? std::string("python3") : out;
    }();
    return path;
}

// The dump tool reads the whole log file: every record decodes, no bytes
// are left on a page past its last record, and it ends clean (no torn or
// damaged page).
inline void expect_clean_log(const std::string &log_path) {
    const char *src = getenv("ORV_SOURCE_DIR");
    const std::string tool = std::string(src ? src : ".") + "/tools/log_dump.py";
    std::string out;
    const int code = run_program({python_interpreter(), tool, log_path}, &out);
    EXPECT_EQ(code, 0) << out.substr(out.size() > 2000 ? out.size() - 2000 : 0);
    const size_t last = out.rfind("end ");
    ASSERT_NE(last, std::string::npos);
    EXPECT_EQ(out.substr(last, 9), "end clean") << out.substr(last);
}

}  // namespace recovery_test
