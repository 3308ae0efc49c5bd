// The switch parser and option files.
#include "utils/containers/switch_parser.h"
#include "utils/containers/mem_alloc.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

// The name holds its own copy of the text, so callers may pass a buffer that is about to go, as
// tokens() does with its local token.
c_utils_name::c_utils_name(const char *t, int32_t i) : text(mem_strdup(t)), index(i) {}
c_utils_name::~c_utils_name() { mem_free(text); }

c_utils_option::c_utils_option(int32_t s, int32_t r, switch_value *v, bool g) : scope(s), row(r), value(v), given(g) {}

// The option owns its value and the value's text. That text is released with mem_free, so it must
// come from the mem_ allocators, as switch_value_parse arranges.
c_utils_option::~c_utils_option() {
    if (value) {
        mem_free(value->text);
        delete value;
    }
}

// Stores text in v according to type and answers false when a number is malformed or too large. A
// boolean cannot fail: whatever is not exactly "true" counts as false. Types outside the boolean
// and number range are kept as a text copy.
bool switch_value_parse(switch_value *v, int16_t type, const char *text) {
    if (!text) text = "";
    if (type == SWITCH_BOOL) {
        v->flag = strcmp(text, "true") == 0;
        return true;
    }
    if (type >= SWITCH_NUMBER && type <= SWITCH_SIZE) {
        // strtoul reading: leading blanks and a sign are taken as it does.
        const char *p = text;
        while (*p == ' ' || (*p >= 9 && *p <= 13)) ++p;
        if (*p == '+' || *p == '-') ++p;
        // strtoul answers 0 without an error when there are no digits, so a digit is required
        // here. This also refuses empty text, and so a null text, for numbers.
        if (*p < '0' || *p > '9') return false;
        errno = 0;
        char *end;
        unsigned long n = strtoul(text, &end, 10);
        if (errno == ERANGE) return false;
        uint64_t value = n;
        if (type == SWITCH_NUMBER) {
            if (*end) return false;
        } else {
            if (*end == 'K' || *end == 'k') {
                value *= 1024;
                ++end;
            } else if (*end == 'M' || *end == 'm') {
                value *= 1048576;
                ++end;
            } else if (*end) {
                return false;
            } else if (type == SWITCH_SIZE && value <= 9999) {
                // A bare size up to 9999 counts in units of 1024: 512 becomes 524288, the same as
                // 512K, while 10000 stays 10000.
                value *= 1024;
            }
            // Refuses characters after the suffix, as in "10Kb", and results beyond 32 bits: 4095M
            // gives 4293918720 and passes, 4096M is one too many.
            if (*end || value > 0xFFFFFFFFull) return false;
        }
        v->number = (uint32_t)value;
        return true;
    }
    // The old text is released first, so a value can be set again; the new text must therefore not
    // point into the old one.
    mem_free(v->text);
    v->text = mem_strdup(text);
    return true;
}

namespace {

// State shared by the mutual recursion of read() and tokens(). Both vectors are stacks of the
// sources being expanded right now, so a source may be named twice in a row but not from within
// itself. A non-zero answer ends the whole expansion; names appended before it stay in the list.
struct option_reader {
    c_utils_name_list *list;
    std::vector<std::pair<dev_t, ino_t>> files;  // files being read, outermost first
    std::vector<std::string> vars;

    int read(const char *name, int depth) {
        if (depth >= SWITCH_FILE_DEPTH) return 1;
        // An environment variable wins over a file of the same name.
        if (const char *value = getenv(name)) {
            for (const std::string &v : vars)
                if (v == name) return 1;  // a variable that names itself
            vars.push_back(name);
            int r = tokens(value, strlen(value), false, depth);
            vars.pop_back();
            return r;
        }
        // Only a regular file of at most 1 MB is read; it is opened without
        // blocking (a FIFO would wait for a writer, a device never ends).
        int fd = open(name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        if (fd < 0) return 1;
        struct stat st;
        // The checks use the open descriptor, not the name, so they hold for the very file that is
        // read below.
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > (1 << 20)) {
            close(fd);
            return 1;
        }
        // From here the stream owns the descriptor and fclose closes both; only a failed fdopen
        // leaves it to be closed directly.
        FILE *f = fdopen(fd, "r");
        if (!f) {
            close(fd);
            return 1;
        }
        // Device and inode identify the file, so a loop is found even when the file is reached
        // through another path or a link.
        for (auto &id : files)
            if (id.first == st.st_dev && id.second == st.st_ino) {
                fclose(f);
                return 1;  // the file is already being read
            }
        std::string text;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0 && text.size() <= (1u << 20)) text.append(buf, n);
        // The size is tested again because the file can grow after fstat. The loop stops soon
        // after the limit, so text never exceeds 1048576 + 4096 bytes.
        bool error = ferror(f) || text.size() > (1u << 20);
        fclose(f);
        if (error) return 1;
        files.emplace_back(st.st_dev, st.st_ino);
        // The file is already closed and its contents are in text, so nested files do not hold
        // descriptors open.
        int r = tokens(text.data(), text.size(), true, depth);
        files.pop_back();
        return r;
    }

    // Splits len bytes at blanks and line ends; there is no quoting, so a token cannot contain a
    // blank. The end is given by length, not by a terminator.
    int tokens(const char *p, size_t len, bool file, int depth) {
        const char *end = p + len;
        int answer = 0;
        auto space = [](char c) { return c == ' ' || (c >= 9 && c <= 13); };
        while (p < end) {
            while (p < end && space(*p)) ++p;
            if (p >= end) break;
            // Comments exist only in files and only at the start of a token: "a#b" stays one
            // token.
            if (file && *p == '#') {
                while (p < end && *p != '\r' && *p != '\n') ++p;
                continue;
            }
            const char *start = p;
            while (p < end && !space(*p)) ++p;
            size_t n = (size_t)(p - start);
            if (n > (size_t)SWITCH_TOKEN_MAX) return 1;  // refused, never cut or overflowed
            char token[SWITCH_TOKEN_MAX + 1];
            memcpy(token, start, n);
            token[n] = 0;
            if (token[0] == '@') {
                // Nested names are appended at this point, so the list keeps the order in which
                // the text reads.
                answer = read(token + 1, depth + 1);
                if (answer) return answer;
            } else {
                list->append(new c_utils_name(token, 0));
            }
        }
        return answer;
    }
};

void delete_all(c_utils_list_base &list) {
    while (c_utils_link *l = list.first()) delete l;  // each unlinks itself
}

}  // namespace

int SwitchParser::read_option_file(const char *name, c_utils_name_list *list) {
    if (!name || !list) return 1;
    option_reader r{list, {}, {}};
    return r.read(name, 0);
}

// Frees what value_of and positional_name have handed out, so those pointers must not be used
// after this or after a new parse, which starts here.
void SwitchParser::clear() {
    delete_all(items);
    delete_all(options);
    delete_all(spare_options);
    delete_all(positionals);
    positional_count = secondary_rows = primary_rows = 0;
}

SwitchParser::~SwitchParser() { clear(); }

// Works in two passes: arguments and option files are first flattened into items, then items are
// sorted into positionals and options. Answers 0 on success, -1 without arguments, the argv index
// when an option file fails, else the 1-based position of the offending item. That position counts
// items after expansion, so it can differ from the argv index. The tables are kept by pointer and
// must outlive the later queries.
int32_t SwitchParser::parse(int argc, char **argv, const switch_row *primary, const switch_row *secondary) {
    clear();
    primary_table = primary;
    secondary_table = secondary;
    for (int i = 1; i < argc; ++i) {
        if (argv[i][0] == '@') {
            if (read_option_file(argv[i] + 1, &items)) return i;
        } else {
            items.append(new c_utils_name(argv[i], 0));
        }
    }
    if (argc <= 1) return -1;
    // Tables have no length of their own: a row with a null name must end them.
    for (const switch_row *r = primary; r && r->name; ++r) ++primary_rows;
    for (const switch_row *r = secondary; r && r->name; ++r) ++secondary_rows;

    int32_t position = 0;
    // Index of the latest positional, which becomes the scope of secondary switches after it. In
    // "a -x b -x", with x in the secondary table, the scopes are 0 and 1.
    int32_t j = -1;
    for (c_utils_name *item = items.first(); item; item = items.after(item)) {
        ++position;
        const char *t = item->text;
        if (t[0] != '-') {
            ++j;
            positionals.append(new c_utils_name(t, j));
            ++positional_count;
            continue;
        }
        bool double_dash = t[1] == '-';
        const char *s = t + (double_dash ? 2 : 1);
        int32_t row = -1, scope = -1;
        // Secondary rows apply only after a positional and are tried before the primary ones.
        // Names match as prefixes and the first hit wins, so a longer name must precede a shorter
        // one that begins it: with "o" before "out", "-out5" is read as "o" with the value "ut5".
        if (secondary && j >= 0)
            for (int32_t k = 0; k < secondary_rows; ++k)
                if (!strncmp(s, secondary[k].name, strlen(secondary[k].name))) {
                    row = k;
                    scope = j;
                    break;
                }
        if (row < 0)
            for (int32_t k = 0; k < primary_rows; ++k)
                if (!strncmp(s, primary[k].name, strlen(primary[k].name))) {
                    row = k;
                    break;
                }
        if (row < 0) return position;
        const switch_row &sw = scope == -1 ? primary[row] : secondary[row];
        const char *rest = s + strlen(sw.name);
        switch_value *v = new switch_value{0, 0, nullptr, nullptr};
        c_utils_option *opt = new c_utils_option(scope, row, v, true);
        // Appended before the value is parsed, so the list already owns the option when an error
        // returns early.
        options.append(opt);
        // For a switch v, "-v" and "-v+" mean true, "-v-" and "--v" mean false, and anything else
        // after the name is an error.
        if (sw.type == SWITCH_BOOL) {
            const char *word;
            if (double_dash)
                word = *rest ? nullptr : "false";
            else if (!*rest || !strcmp(rest, "+"))
                word = "true";
            else if (!strcmp(rest, "-"))
                word = "false";
            else
                word = nullptr;
            if (!word) return position;
            switch_value_parse(v, SWITCH_BOOL, word);
            continue;
        }
        // "-n5" and "-n 5" are equal. The following item is taken as the value even if it starts
        // with a dash, and position moves with it, so a bad value is reported at its own place. A
        // lone "-n" without a value answers 2.
        const char *text = rest;
        if (!*text) {
            c_utils_name *next = items.after(item);
            ++position;
            if (!next) return position;
            item = next;
            text = next->text;
        }
        if (!switch_value_parse(v, sw.type, text)) return position;
    }
    return 0;
}

const char *SwitchParser::row_name(int32_t row, int32_t scope) const {
    const switch_row *t = scope == -1 ? primary_table : secondary_table;
    if (!t || row < 0 || row >= table_rows(scope)) return nullptr;
    return t[row].name;
}

int SwitchParser::is_given(int32_t row, int32_t scope) const {
    // Defaults that value_of has stored are in the same list; the given flag keeps them from
    // counting as given.
    for (c_utils_option *o = options.first(); o; o = options.after(o))
        if (o->given && o->row == row && o->scope == scope) return 1;
    return 0;
}

// Always answers 0 and sets a value that the parser still owns. With "-n 1 -n 2" the result is 2.
int SwitchParser::value_of(int32_t row, int32_t scope, switch_value **value) {
    // The latest value given wins; else the remembered default.
    c_utils_option *found = nullptr;
    c_utils_option *made = nullptr;
    for (c_utils_option *o = options.first(); o; o = options.after(o)) {
        if (o->row != row || o->scope != scope) continue;
        if (o->given)
            found = o;
        else if (!made)
            made = o;
    }
    if (!found) found = made;
    if (!found) {
        const switch_row *t = scope == -1 ? primary_table : secondary_table;
        switch_value *v = new switch_value{0, 0, nullptr, nullptr};
        // The answer is not checked: a numeric default that does not parse leaves the number at 0,
        // as does a row outside the table.
        if (t && row >= 0 && row < table_rows(scope)) switch_value_parse(v, t[row].type, t[row].default_text);
        found = new c_utils_option(scope, row, v, false);
        // The default is stored so that later calls return the same value object instead of making
        // another.
        options.append(found);
    }
    *value = found->value;
    return 0;
}

const char *SwitchParser::positional_name(int32_t index) const {
    for (c_utils_name *n = positionals.first(); n; n = positionals.after(n))
        if (n->index == index) return n->text;
    return nullptr;
}
