// The operating-system distribution text for the diagnostics collector:
// the one release or version file of /etc, or else /etc/issue, read and
// normalised to one line of words (greeting words and the login prompt's
// backslash escapes dropped). Not used on the crash path.
#include <ctype.h>
#include <dirent.h>
#include <fcntl.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "utils/messages/crash_info.h"

namespace {

bool begins(const char *s, const char *w) { return strncmp(s, w, strlen(w)) == 0; }
bool ends(const char *s, const char *w) {
    size_t a = strlen(s), b = strlen(w);
    return a >= b && strcmp(s + a - b, w) == 0;
}
bool matching_name(const char *n) {
    return begins(n, "release") || ends(n, "release") || begins(n, "version") || ends(n, "version");
}

bool ends_word(char c) { return c == '\0' || c == ' ' || c == '.' || c == ','; }

// Length of a droppable token at the start of w, or 0: a greeting word, a
// backslash escape, or such an escape in brackets.
size_t droppable(const std::string &w) {
    for (const char *g : {"welcome", "to", "the", "kernel"}) {
        size_t n = strlen(g);
        if (w.size() >= n && strncasecmp(w.c_str(), g, n) == 0 && ends_word(w.c_str()[n])) return n;
    }
    if (w.size() >= 2 && w[0] == '\\' && islower(static_cast<unsigned char>(w[1])) && ends_word(w.c_str()[2])) return 2;
    static const char pairs[] = "()[]{}";
    for (int i = 0; i < 6; i += 2)
        if (w.size() >= 4 && w[0] == pairs[i] && w[1] == '\\' && islower(static_cast<unsigned char>(w[2])) &&
            w[3] == pairs[i + 1] && ends_word(w.c_str()[4]))
            return 4;
    return 0;
}

// 1: text found, 0: empty, -1: could not be read.
int normalised(const std::string &path, size_t size, std::string *out) {
    out->clear();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    std::string raw;
    std::vector<char> buf(size > 1 ? size - 1 : 0);
    while (raw.size() < buf.size()) {
        ssize_t n = read(fd, buf.data(), buf.size() - raw.size());
        if (n <= 0) break;
        raw.append(buf.data(), static_cast<size_t>(n));
    }
    close(fd);
    std::vector<std::string> words;
    std::string cur;
    for (char c : raw) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            if (!cur.empty()) words.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) words.push_back(cur);
    std::vector<std::string> kept;
    for (std::string w : words) {
        size_t n = droppable(w);
        if (n) {
            // The '.' or ',' that followed a dropped token goes with it.
            w.erase(0, n);
            if (w.find_first_not_of(".,") == std::string::npos) w.clear();
        }
        if (!w.empty()) kept.push_back(w);
    }
    for (size_t i = 0; i + 1 < kept.size(); ++i) {
        char last = kept[i].back();
        if (!isalnum(static_cast<unsigned char>(last))) kept[i].pop_back();
    }
    for (const std::string &w : kept) {
        if (w.empty()) continue;
        if (!out->empty()) *out += ' ';
        *out += w;
    }
    return out->empty() ? 0 : 1;
}

}  // namespace

const char *os_distribution_text_in(const char *etc_dir, char *buffer, size_t size) {
    if (!buffer || size < 2 || !etc_dir) return nullptr;
    std::string dir(etc_dir), text;
    bool have = false, got_text = false;
    if (DIR *d = opendir(etc_dir)) {
        while (struct dirent *e = readdir(d)) {
            if (!matching_name(e->d_name)) continue;
            if (have) {
                // More than one candidate: none of them is trusted.
                got_text = false;
                break;
            }
            int r = normalised(dir + "/" + e->d_name, size, &text);
            if (r != 0) {
                have = true;
                got_text = r > 0;
            }
        }
        closedir(d);
    }
    if (!got_text && normalised(dir + "/issue", size, &text) <= 0) return nullptr;
    size_t n = text.size() < size - 1 ? text.size() : size - 1;
    memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
    return buffer;
}

const char *os_distribution_text(char *buffer, size_t size) { return os_distribution_text_in("/etc", buffer, size); }
