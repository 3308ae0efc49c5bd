// The script reader (see script_reader.h): lines to statements, imports,
// and the reports of a script that cannot be run.
#include "engine/ddl/script_reader.h"

#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "engine/request/request_error.h"
#include "utils/messages/err_table.h"
#include "utils/messages/inst_search.h"
#include "utils/messages/msg_output.h"

namespace {

// Handed by reference through every import, so an imported script's statements reach the same
// callback and context as the outer script's.
struct ScriptRun {
    a_script_callback callback;
    void *context;
};

void say(const std::string &text) { msg_print(text.c_str()); }

// The line without the blanks and line end around it.
std::string trimmed(const char *line) {
    const char *b = line;
    while (*b && isspace(static_cast<unsigned char>(*b))) ++b;
    const char *e = b + strlen(b);
    while (e > b && isspace(static_cast<unsigned char>(e[-1]))) --e;
    return std::string(b, size_t(e - b));
}

bool is_go(const std::string &t) { return t.size() == 2 && tolower(t[0]) == 'g' && tolower(t[1]) == 'o'; }

// "import" and at least one blank, then the file name.
bool import_name(const char *line, std::string *name) {
    // The six-byte match guarantees that line[6] exists: for a bare "import" it is the terminator,
    // which isspace rejects. The test is case-sensitive and allows no blank before the word, so "
    // import x" is statement text.
    if (strncmp(line, "import", 6) != 0 || !isspace(static_cast<unsigned char>(line[6]))) return false;
    *name = trimmed(line + 6);
    return true;
}

// A name with a slash is not checked for existence here; a missing file shows up at fopen in
// run_file.
bool resolve(const char *file_name, std::string *path) {
    if (strchr(file_name, '/')) {
        *path = file_name;
        return true;
    }
    // Off the stack: scripts are run on worker tasks with small stacks.
    std::vector<char> found(INST_PATH_MAX + 1);
    if (inst_find_file(file_name, found.data(), found.size()) == 0) return false;
    *path = found.data();
    return true;
}

// The index is checked before the table is read; with no valid row the answer is 0, so a callback
// that returns false without raising an error is reported as SQLCODE 0.
int32_t pending_sqlcode() {
    int row = err_current_index();
    return row >= 0 && row < ERR_TABLE_ROWS ? err_table[row].sqlcode : 0;
}

// Hands the statement to the callback; false when it failed (reported).
bool run_statement(const ScriptRun &run, const std::string &script, const std::string &text, unsigned line) {
    // A blank statement succeeds without reaching the callback: this covers two "go" lines in a
    // row and a file that ends right after "go". The trimmed copy serves only this test; the
    // callback gets the text as collected.
    if (trimmed(text.c_str()).empty()) return true;
    bool ok = run.callback(run.context, text.c_str()) && !err_pending();
    if (!ok) {
        char buf[64];
        snprintf(buf, sizeof buf, "%u", line);
        say("Error in the script '" + script + "' at line " + buf + ": SQLCODE " +
            std::to_string(pending_sqlcode()));
    }
    return ok;
}

int run_file(const ScriptRun &run, const char *file_name, int depth) {
    // The outermost script has depth 0, so depth 16 still runs and 17 is refused. This is what
    // ends a script that imports itself.
    if (depth > int(SCRIPT_IMPORT_DEPTH)) {
        say(std::string("The script '") + file_name + "' is imported too deeply (an import loop?)");
        return 0;
    }
    std::string path;
    if (!resolve(file_name, &path)) {
        say(std::string("Cannot open the script '") + file_name + "': " + strerror(ENOENT));
        return 0;
    }
    FILE *f = fopen(path.c_str(), "r");
    if (!f) {
        say("Cannot open the script '" + path + "': " + strerror(errno));
        return 0;
    }
    std::string statement;
    unsigned line_number = 0, statement_line = 0;
    std::vector<char> buffer(SCRIPT_LINE_MAX + 1);
    char *line = buffer.data();
    int result = 1;
    while (fgets(line, int(buffer.size()), f)) {
        ++line_number;
        size_t n = strlen(line);
        // fgets stores at most 4096 bytes here. A line of 4095 bytes and its newline fills the
        // buffer and passes; a full buffer without a newline means the rest of the line is still
        // unread and would otherwise be taken as a new line.
        if (n == buffer.size() - 1 && line[n - 1] != '\n' && !feof(f)) {
            say("The script '" + path + "' has a line longer than " + std::to_string(SCRIPT_LINE_MAX) +
                " bytes at line " + std::to_string(line_number));
            result = 0;
            break;
        }
        while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = 0;
        if (n == 0 || strncmp(line, "--", 2) == 0) continue;
        std::string imported;
        if (import_name(line, &imported)) {
            // The import runs at once with its own statement text, so a statement open here stays
            // open and continues after it. A failure is passed up and stops each importing script
            // in turn.
            if (!run_file(run, imported.c_str(), depth + 1)) {
                result = 0;
                break;
            }
            continue;
        }
        if (is_go(trimmed(line))) {
            if (!run_statement(run, path, statement, statement_line)) {
                result = 0;
                break;
            }
            statement.clear();
            continue;
        }
        // The first line of a statement gives the number reported on failure. Later lines are
        // joined with a newline, so "select a" and "from t" do not run together as "select afrom
        // t".
        if (statement.empty()) statement_line = line_number;
        else statement += '\n';
        statement += line;
    }
    // fgets returns null both at the end of the file and on a read error; only ferror tells them
    // apart, and it must be asked before fclose.
    if (result && ferror(f)) {
        say("Cannot read the script '" + path + "': " + strerror(errno));
        result = 0;
    }
    fclose(f);
    // Runs a last statement that has no "go" after it. After a failure it is skipped, so nothing
    // beyond the failing point is executed.
    if (result && !run_statement(run, path, statement, statement_line)) result = 0;
    return result;
}

}  // namespace

int script_run_file(const char *file_name, a_script_callback callback, void *context) {
    if (!file_name || !*file_name || !callback) return 0;
    ScriptRun run{callback, context};
    return run_file(run, file_name, 0);
}
