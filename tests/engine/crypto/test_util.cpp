// Helpers for the crypto tests (see test_util.h).
#include "tests/engine/crypto/test_util.h"
#include "tests/support/test_files.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <string>

// Gives the crypto tests hex conversion, scratch directories, shell commands, file writing and
// message texts by id. run_command reports trouble through its status, while write_file returns
// quietly when the file cannot be opened. FileMessages reads its text file once, in the
// constructor, and answers lookups from memory.
std::string to_hex(const uint8_t *p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

std::vector<uint8_t> from_hex(const std::string &hex) {
    std::vector<uint8_t> v;
    // Takes digits in pairs and drops an odd last one: "abc" gives the single byte 0xab.
    // std::stoul throws on text that does not start as a number.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) v.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return v;
}

std::string scratch_dir(const std::string &name) { return make_scratch_dir("crypto-" + name); }

std::string run_command(const std::string &cmd, int *status) {
    std::string out;
    FILE *f = popen(cmd.c_str(), "r");
    if (!f) {
        if (status) *status = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    // pclose waits for the shell, so the output is read to its end first; a child blocked on a
    // full pipe would not finish.
    int rc = pclose(f);
    // A command ended by a signal has no exit status and gives -1.
    if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

void write_file(const std::string &path, const void *data, size_t n) {
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) return;
    std::fwrite(data, 1, n, f);
    std::fclose(f);
}

std::string build_lib_dir() {
    const char *b = std::getenv("ORV_BINARY_DIR");
    return std::string(b ? b : ".") + "/lib";
}

#include <fstream>

FileMessages::FileMessages() {
    const char *src = std::getenv("ORV_SOURCE_DIR");
    std::ifstream in(std::string(src ? src : ".") + "/utils/messages/messages.txt");
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        size_t tab = line.find('\t');
        if (tab == std::string::npos) continue;
        // A repeated id keeps the text of the later line.
        texts_[std::atoi(line.substr(0, tab).c_str())] = line.substr(tab + 1);
    }
}

// The pointer refers to text inside the map and is valid as long as this object lives.
const char *FileMessages::message_text(int id) const {
    auto it = texts_.find(id);
    return it == texts_.end() ? nullptr : it->second.c_str();
}
