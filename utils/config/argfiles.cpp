// Argument files and command-line words: @-expansion with the directive
// scanner, the argument-file word rule, and the engine-entry splitter.
#include "utils/config/argfiles.h"
#include "utils/config/cfg_text.h"
#include "utils/config/inifile.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// ---- the word rule of argument files and variables ----

bool split_words(const char *text, std::vector<std::string> *out) {
    // Appends to out without clearing it, so args_from_text can put the program name in first.
    // Text of blanks alone gives no words.
    const char *p = text;
    for (;;) {
        while (cfg_is_space(*p)) ++p;
        if (!*p) return true;
        std::string w;
        // A word may be made of quoted and plain runs written together:
        // "a b"c gives a bc; a quote never closed runs to the end.
        while (*p && !cfg_is_space(*p)) {
            // A quote opens a run only while the word is empty; later it is an ordinary character.
            // So a"b c" gives the two words a"b and c".
            if (*p == '"' && w.empty()) {
                const char *close = strchr(p + 1, '"');
                if (!close) {
                    w.append(p + 1);
                    p += strlen(p);
                    break;
                }
                w.append(p + 1, close - p - 1);
                p = close + 1;
            } else {
                w.push_back(*p++);
            }
        }
        out->push_back(w);
    }
}

// ---- directive scanner ----

enum line_kind { K_IF, K_ELIF, K_ELSE, K_ENDIF, K_COMMENT, K_TEXT };

// Matches the keyword as a prefix, in either case and after leading blanks; after is left just
// past it for condition to read. Any other line starting with # is a comment and is dropped.
line_kind classify(const char *line, const char **after) {
    const char *p = line;
    while (*p == ' ' || *p == '\t') ++p;
    static const struct {
        const char *word;
        line_kind kind;
    } words[] = {{"#if", K_IF}, {"#elif", K_ELIF}, {"#else", K_ELSE}, {"#endif", K_ENDIF}};
    for (const auto &w : words) {
        size_t n = strlen(w.word);
        if (!strncasecmp(p, w.word, n)) {
            *after = p + n;
            return w.kind;
        }
    }
    *after = p;
    return *p == '#' ? K_COMMENT : K_TEXT;
}

// Evaluates the condition after the keyword: 1 true, 0 false, -1 malformed.
int condition(const char *after_keyword, const char *tool) {
    // The answer here is false, not malformed, so the lines under a bare #if are skipped and a
    // later #else can still be chosen.
    if (*after_keyword != ' ') return 0;  // keyword must be followed by one space
    const char *p = after_keyword;
    while (*p == ' ' || *p == '\t') ++p;
    bool list = false;
    if (!strncasecmp(p, "tool", 4)) {
        if (p[4] == '=') {
            list = true;
            p += 5;
        } else if (!p[4] || p[4] == ' ' || p[4] == '\t') {
            return -1;  // tool without '='
        }
    }
    const char *end = p;
    while (*end && *end != ' ' && *end != '\t') ++end;
    std::string tok(p, end);
    // After the text: blanks, then nothing or a comment after a space.
    const char *rest = end;
    while (*rest == ' ' || *rest == '\t') ++rest;
    // x #note is accepted, but x y is malformed, and so is a # that follows a tab.
    if (*rest && !(*rest == '#' && rest > end && rest[-1] == ' ')) return -1;
    // An empty name is malformed, including one left by a blank after tool= or by a comma at
    // either end.
    if (tok.empty() || tok[0] == ',' || tok.back() == ',') return -1;
    if (tok[0] == '#' || (tok.size() > 1 && tok[1] == '#')) return -1;
    if (!list) {
        if (tok.find(',') != std::string::npos) return -1;
        return !strcasecmp(tok.c_str(), tool) ? 1 : 0;
    }
    if (tok.find(",,") != std::string::npos) return -1;
    int hit = 0;
    size_t start = 0;
    while (start <= tok.size()) {
        size_t comma = tok.find(',', start);
        std::string item = tok.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (!strcasecmp(item.c_str(), tool)) hit = 1;
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return hit;
}

// One open #if. In a block that lies inside skipped text active is false, taken true and copying
// false until its #endif, so none of its branches can be chosen.
struct frame {
    bool active;  // its conditions are evaluated (the block is not skipped whole)
    bool taken;   // a branch has been chosen
    bool copying;
};

}  // namespace

// Kept lines are written to out, each followed by a space in place of its line end; directives and
// comments vanish. With tool a, the lines #if a, x, #else, y, #endif give "x ". Output that does
// not fit is cut, and out is terminated whenever size is not 0. False means a malformed or
// unbalanced directive, and out then holds what was copied up to there.
bool args_select_lines(const char *text, const char *tool, char *out, size_t size) {
    if (!tool) tool = "";
    size_t n = 0;
    auto put = [&](const char *s, size_t len) {
        if (size == 0) return;
        size_t room = size - 1 - n;
        if (len > room) len = room;
        memcpy(out + n, s, len);
        n += len;
    };
    std::vector<frame> stack;
    const char *p = text;
    bool ok = true;
    while (*p && ok) {
        const char *line = p;
        while (*p && *p != '\r' && *p != '\n') ++p;
        std::string l(line, p);
        if (*p == '\r' && p[1] == '\n')
            p += 2;
        else if (*p)
            ++p;

        const char *after;
        line_kind kind = classify(l.c_str(), &after);
        bool copying = stack.empty() || stack.back().copying;
        switch (kind) {
        case K_TEXT:
            if (copying) {
                put(l.data(), l.size());
                put(" ", 1);
            }
            break;
        case K_COMMENT:
            break;
        case K_IF:
            if (copying) {
                int c = condition(after, tool);
                if (c < 0)
                    ok = false;
                else
                    stack.push_back({true, c == 1, c == 1});
            } else {
                // The condition is not evaluated here, so a malformed one inside skipped text is
                // no error; the block is pushed only so that its #endif pairs up.
                stack.push_back({false, true, false});
            }
            break;
        case K_ELIF:
        case K_ELSE:
            if (stack.empty()) {
                ok = false;
                break;
            }
            if (!stack.back().active) break;
            if (stack.back().taken) {
                stack.back().copying = false;
            } else if (kind == K_ELSE) {
                stack.back().taken = stack.back().copying = true;
            } else {
                int c = condition(after, tool);
                if (c < 0)
                    ok = false;
                else if (c == 1)
                    stack.back().taken = stack.back().copying = true;
            }
            break;
        case K_ENDIF:
            if (stack.empty())
                ok = false;
            else
                stack.pop_back();
            break;
        }
    }
    if (size) out[n] = 0;
    return ok && stack.empty();
}

namespace {

// A variable is known by its name, a file by device and inode, so the same file reached by another
// path or a link is still recognized.
struct source_id {
    bool is_env;
    std::string name;
    dev_t dev;
    ino_t ino;
};

struct expander {
    const char *tool;
    std::vector<std::string> out;
    std::vector<source_id> active;  // sources being expanded, outermost first
    args_failure failure = ARGS_FAIL_NONE;
    std::string item;  // the item that failed
    int os_error = 0;  // errno of a file that failed to open or read
    bool hidden_top = false;

    bool on_stack(const source_id &s) const {
        for (const source_id &a : active) {
            if (a.is_env != s.is_env) continue;
            if (s.is_env ? a.name == s.name : (a.dev == s.dev && a.ino == s.ino)) return true;
        }
        return false;
    }

    bool fail(args_failure why, const std::string &what) {
        failure = why;
        item = what;
        return false;
    }

    bool words(const std::vector<std::string> &ws) {
        for (const std::string &w : ws)
            if (!arg(w, false)) return false;
        return true;
    }

    // Adds a plain word to out, or expands @name in its place through words, which calls back here
    // for each word found; out therefore keeps the order of the text. A variable of that name is
    // preferred to a file. top is true only for words straight from argv. After false, failure and
    // item tell why.
    bool arg(const std::string &a, bool top) {
        if (a.empty() || a[0] != '@') {
            out.push_back(a);
            return true;
        }
        std::string name = a.substr(1);
        // active holds the sources still being expanded, so this limits nesting and not the number
        // of @ words.
        if ((int)active.size() >= ARGS_MAX_DEPTH) return fail(ARGS_FAIL_DEPTH, name);
        if (const char *value = getenv(name.c_str())) {
            source_id id{true, name, 0, 0};
            if (on_stack(id)) return fail(ARGS_FAIL_CYCLE, value);
            std::vector<std::string> ws;
            // A variable's value is split into words only; #if directives apply to files.
            split_words(value, &ws);
            active.push_back(id);
            bool ok = words(ws);
            active.pop_back();
            return ok;
        }
        // Opened without blocking: opening a FIFO would wait for a writer.
        int fd;
        do fd = open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        while (fd < 0 && errno == EINTR);
        if (fd < 0) {
            os_error = errno;
            return fail(ARGS_FAIL_MISSING, name);
        }
        struct stat st;
        // Asking the open descriptor, not the path, makes the checks apply to the very file that
        // is read.
        if (fstat(fd, &st) != 0) {
            os_error = errno;
            close(fd);
            return fail(ARGS_FAIL_MISSING, name);
        }
        if (!S_ISREG(st.st_mode)) {
            close(fd);
            return fail(ARGS_FAIL_NOT_FILE, name);
        }
        if (st.st_size > ARGS_MAX_FILE_SIZE) {
            close(fd);
            return fail(ARGS_FAIL_TOO_LARGE, name);
        }
        source_id id{false, name, st.st_dev, st.st_ino};
        // Checked before id is pushed and only against open sources, so a file may be named twice
        // in a row but not within itself.
        if (on_stack(id)) {
            close(fd);
            return fail(ARGS_FAIL_CYCLE, name);
        }
        std::string text;
        int read_error = 0;
        bool read_ok = read_all(fd, &text, &read_error);
        close(fd);
        if (!read_ok) {
            if (read_error == EFBIG) return fail(ARGS_FAIL_TOO_LARGE, name);
            os_error = read_error;
            return fail(ARGS_FAIL_MISSING, name);
        }
        size_t len = text.size();
        bool broken = false;
        if (cfg_unhide(&text[0], &len, &broken)) {
            if (broken) return fail(ARGS_FAIL_HIDDEN, name);
            text.resize(len);
            if (top) hidden_top = true;
        }
        // len + 1 bytes are enough: each added space replaces a line end, and only the space after
        // an unended last line is cut.
        std::vector<char> selected(len + 1);
        bool ok = args_select_lines(text.c_str(), tool, selected.data(), selected.size());
        // The text is cleared before the result is checked, so the malformed case is covered as
        // well; selected is cleared once its words are copied.
        std::fill(text.begin(), text.end(), '\0');
        if (!ok) return fail(ARGS_FAIL_DIRECTIVE, name);
        std::vector<std::string> ws;
        split_words(selected.data(), &ws);
        memset(selected.data(), 0, selected.size());
        active.push_back(id);
        ok = words(ws);
        active.pop_back();
        return ok;
    }

    // Reads to the end, at most ARGS_MAX_FILE_SIZE bytes (a file that grows
    // past it while read fails with EFBIG).
    static bool read_all(int fd, std::string *out, int *error) {
        char buf[4096];
        for (;;) {
            ssize_t r = read(fd, buf, sizeof buf);
            if (r < 0) {
                if (errno == EINTR) continue;
                *error = errno;
                return false;
            }
            if (r == 0) return true;
            if ((long)(out->size() + (size_t)r) > ARGS_MAX_FILE_SIZE) {
                *error = EFBIG;
                return false;
            }
            out->append(buf, (size_t)r);
        }
    }
};

}  // namespace

const char *args_failure_text(args_failure failure, int os_error) {
    switch (failure) {
    case ARGS_FAIL_NONE:
        return "";
    case ARGS_FAIL_MISSING:
        return os_error ? strerror(os_error) : "no such variable or file";
    case ARGS_FAIL_HIDDEN:
        return "the hidden file cannot be read back";
    case ARGS_FAIL_DIRECTIVE:
        return "a malformed or unbalanced #if, #elif, #else or #endif";
    case ARGS_FAIL_MEMORY:
        return "out of memory";
    case ARGS_FAIL_CYCLE:
        return "it includes itself";
    case ARGS_FAIL_DEPTH:
        return "argument files nest more than 16 deep";
    case ARGS_FAIL_NOT_FILE:
        return "not a regular file";
    case ARGS_FAIL_TOO_LARGE:
        return "the file is larger than 1 MB";
    }
    return "";
}

// Expands each word of the null-terminated argv, the first included. Returns 0 on failure, 1 on
// success, and 2 when a file named in argv was hidden. On success the caller owns the array and
// frees it with args_free; on failure the count is 0, the array null, and error_text is given the
// item that failed.
int args_expand(char **argv, int *count_out, char ***argv_out, char *error_text, size_t error_size, const char *tool,
                args_failure *failure, int *os_error) {
    *count_out = 0;
    *argv_out = nullptr;
    if (failure) *failure = ARGS_FAIL_NONE;
    if (os_error) *os_error = 0;
    if (error_text && error_size) error_text[0] = 0;
    expander x;
    x.tool = tool ? tool : "";
    bool ok = true;
    for (char **a = argv; ok && a && *a; ++a) ok = x.arg(*a, true);
    char **v = nullptr;
    if (ok) {
        // The zeroed extra slot ends the array, and zeroed slots also let args_free stop at the
        // first word not yet copied when memory runs out.
        v = static_cast<char **>(calloc(x.out.size() + 1, sizeof(char *)));
        if (!v) {
            ok = false;
            x.failure = ARGS_FAIL_MEMORY;
        }
        for (size_t i = 0; ok && i < x.out.size(); ++i)
            if (!(v[i] = cfg_strdup(x.out[i].c_str()))) {
                ok = false;
                x.failure = ARGS_FAIL_MEMORY;
            }
    }
    for (std::string &w : x.out) std::fill(w.begin(), w.end(), '\0');
    if (!ok) {
        args_free(v);
        if (failure) *failure = x.failure;
        if (os_error) *os_error = x.os_error;
        cfg_copy_cut(error_text, error_size, x.item.c_str());
        return 0;
    }
    *count_out = (int)x.out.size();
    *argv_out = v;
    return x.hidden_top ? 2 : 1;
}

void args_free(char **argv) {
    if (!argv) return;
    for (char **a = argv; *a; ++a) {
        cfg_wipe(*a);
        free(*a);
    }
    free(argv);
}

// first becomes word 0, an empty string when null, and an @ word stays as written. With first p,
// the text -x "a b" gives p, -x and a b, count 3. Freed with args_free.
bool args_from_text(const char *text, int *count, char ***argv, const char *first) {
    *count = 0;
    *argv = nullptr;
    std::vector<std::string> ws;
    ws.push_back(first ? first : "");
    split_words(text ? text : "", &ws);
    char **v = static_cast<char **>(calloc(ws.size() + 1, sizeof(char *)));
    if (!v) return false;
    for (size_t i = 0; i < ws.size(); ++i)
        if (!(v[i] = cfg_strdup(ws[i].c_str()))) {
            args_free(v);
            return false;
        }
    *count = (int)ws.size();
    *argv = v;
    return true;
}

// Splits text in place: the returned pointers after word 0 point into text, which is changed and
// must outlive the array. Word 0 is program_name itself. Only space, CR and LF separate words, so
// a tab stays in its word. Returns the count including word 0, or 0 when there is no memory for
// the array.
int switch_words(char *text, const char *program_name, char ***argv) {
    std::vector<char *> words;
    words.push_back(const_cast<char *>(program_name));
    auto sep = [](char c) { return c == ' ' || c == '\r' || c == '\n'; };
    char *r = text;
    while (r && *r) {
        while (sep(*r)) ++r;
        if (!*r) break;
        char *w = r;  // the word is written over the text it came from
        char *start = w;
        bool quoted = false, unc = false;
        if (*r == '@' && r[1] == '"') {
            *w++ = '@';
            ++r;
        }
        if (*r == '"') {
            quoted = true;
            ++r;
            // "\\name...": a network path keeps its backslash pairs.
            unc = r[0] == '\\' && r[1] == '\\' && r[2] && r[2] != '\\' && r[2] != '"';
        }
        while (*r) {
            if (quoted) {
                if (r[0] == '\\' && r[1] == '"') {
                    *w++ = '"';
                    r += 2;
                    continue;
                }
                // Inside quotes a pair of backslashes becomes one, but in a network path both are
                // kept. Outside quotes a pair is copied as it stands.
                if (r[0] == '\\' && r[1] == '\\') {
                    *w++ = '\\';
                    if (unc) *w++ = '\\';
                    r += 2;
                    continue;
                }
                if (*r == '"') {
                    ++r;
                    quoted = false;
                    continue;
                }
                *w++ = *r++;
            } else {
                if (sep(*r)) break;
                if (r[0] == '\\' && r[1] == '"') {
                    *w++ = '"';
                    r += 2;
                    continue;
                }
                *w++ = *r++;
            }
        }
        // Read before the NUL is written: when nothing was removed w equals r, and the NUL would
        // hide the separator and look like the end of the text.
        bool at_end = !*r;
        if (!at_end) ++r;  // past the separator, which the NUL may overwrite
        *w = 0;
        words.push_back(start);
        if (at_end) break;
    }
    char **v = static_cast<char **>(calloc(words.size() + 1, sizeof(char *)));
    if (!v) {
        *argv = nullptr;
        return 0;
    }
    for (size_t i = 0; i < words.size(); ++i) v[i] = words[i];
    *argv = v;
    return (int)words.size();
}

// Frees the array alone, since its strings belong to the text and the program name given to
// switch_words.
void switch_words_free(char **argv) { free(argv); }
