// The backup history file: forming, appending and reading back its lines.
#include "engine/log/backup_history.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "engine/request/request_error.h"
#include "utils/messages/inst_search.h"

namespace {

// Both the appender and the reader reach the file through this one name, by way of
// backup_history_path, so a change here moves them together.
constexpr char kFileName[] = "backup.kml";

// Loops because write may take fewer bytes than asked; a signal before any byte is taken just
// repeats the call. A zero return counts as failure so the loop cannot spin. On false, part of the
// text may already be in the file.
bool write_all(int fd, const std::string &s) {
    size_t done = 0;
    while (done < s.size()) {
        ssize_t n = write(fd, s.data() + done, s.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

// True when body (the text between a comment's quotes) holds only doubled
// single quotes; the undoubled text goes to out.
bool unquote(const std::string &body, std::string *out) {
    out->clear();
    for (size_t i = 0; i < body.size(); ++i) {
        if (body[i] == '\'') {
            // A quote must be followed by its twin, so a lone one, or one at the very end, fails;
            // backup_history_parse relies on this to reject a wrong split. For a pair, the first
            // is skipped and the second kept: it''s gives it's. On false, out holds the text
            // gathered so far.
            if (i + 1 >= body.size() || body[i + 1] != '\'') return false;
            ++i;
        }
        *out += body[i];
    }
    return true;
}

}  // namespace

std::string backup_history_line(const char *operation, const BackupHeader &h, const char *comment) {
    char prefix[300];
    snprintf(prefix, sizeof(prefix), "%s, %d.0, %s, %s, '%s', %s, %s, %s, ", operation, int(BACKUP_FORMAT_VERSION),
             h.db_name, h.tag, h.timestamp, h.user, h.kind, h.media);
    std::string line = prefix;
    line += h.target;
    line += ", '";
    for (const char *c = comment ? comment : ""; *c; ++c) {
        if (*c == '\'') line += '\'';
        line += *c;
    }
    line += '\'';
    return line;
}

std::string backup_history_path() {
    char path[INST_PATH_MAX];
    if (!log_file_path(kFileName, path, sizeof(path))) return std::string();
    return path;
}

bool backup_history_append(const char *operation, const BackupHeader &h, const char *comment, bool history) {
    if (!history) return true;
    std::string path = backup_history_path();
    // Stays -1 when no path can be formed, so nothing is written and the warning below goes out
    // with an empty path.
    int fd = -1;
    if (!path.empty()) {
        do {
            fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        } while (fd < 0 && errno == EINTR);
    }
    // The line feed joins the same buffer as the line, because the reader takes a line without one
    // as unfinished.
    bool ok = fd >= 0 && write_all(fd, backup_history_line(operation, h, comment) + "\n");
    // Some file systems report a failed write only at close, so its result counts too.
    if (fd >= 0 && close(fd) != 0) ok = false;
    if (!ok) err_raise(WARN_BACKUP_HISTORY_FILE, path.c_str());
    return ok;
}

bool backup_history_parse(const std::string &line, BackupHistoryEntry *e) {
    // Filled locally, so *e keeps its old value when the line is refused.
    BackupHistoryEntry r;
    std::string *fixed[] = {&r.operation, &r.version, &r.db_name, &r.tag, &r.timestamp, &r.user, &r.kind, &r.media};
    size_t at = 0;
    for (std::string *f : fixed) {
        size_t comma = line.find(", ", at);
        if (comma == std::string::npos) return false;
        *f = line.substr(at, comma - at);
        at = comma + 2;
    }
    // The length test stops a single quote from passing as both the opening and the closing one.
    if (r.timestamp.size() < 2 || r.timestamp.front() != '\'' || r.timestamp.back() != '\'') return false;
    r.timestamp = r.timestamp.substr(1, r.timestamp.size() - 2);
    if (line.size() < at + 3 || line.back() != '\'') return false;
    // The comment is the first ", '" whose rest is a doubled-quote text up
    // to the closing quote: any earlier candidate holds the comment's own
    // opening quote undoubled, any later one starts inside the comment
    // after the first quote of a pair.
    for (size_t c = line.find(", '", at); c != std::string::npos; c = line.find(", '", c + 1)) {
        // Here the quote found is the line's last character, so no closing quote is left for it.
        if (c + 3 > line.size() - 1) break;
        if (unquote(line.substr(c + 3, line.size() - 1 - (c + 3)), &r.comment)) {
            r.target = line.substr(at, c - at);
            *e = r;
            return true;
        }
    }
    return false;
}

bool ov_read_backup_history(std::vector<BackupHistoryEntry> *entries) {
    entries->clear();
    std::string path = backup_history_path();
    if (path.empty()) return false;
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT;
    // The whole file is gathered before splitting, since a line may straddle two reads; a read
    // error therefore returns with entries still empty.
    std::string text;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            close(fd);
            return false;
        }
        if (n == 0) break;
        text.append(buf, size_t(n));
    }
    close(fd);
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos) break;  // a line still being written
        BackupHistoryEntry e;
        if (backup_history_parse(text.substr(at, nl - at), &e)) entries->push_back(e);
        at = nl + 1;
    }
    return true;
}
