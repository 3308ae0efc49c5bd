// Argument sources of the command line: "@name" is replaced by the words of
// the environment variable name, or else of the file name (plain or hidden,
// with #if tool=... sections chosen by the reading program). Expansion is
// recursive but refuses a source that is already being expanded (a cycle)
// and stops at ARGS_MAX_DEPTH nested sources. Also the splitter of the
// switch text that comes from the environment at engine entry.
#pragma once
#include <cstddef>

constexpr int ARGS_MAX_DEPTH = 16;
// The largest argument file read; a larger one is refused, never read in part.
constexpr long ARGS_MAX_FILE_SIZE = 1L << 20;

// Why an expansion failed (optional out value of args_expand).
enum args_failure : int {
    ARGS_FAIL_NONE = 0,
    ARGS_FAIL_MISSING = 1,    // no such variable and the file does not open
    ARGS_FAIL_HIDDEN = 2,     // a hidden file that does not unscramble
    ARGS_FAIL_DIRECTIVE = 3,  // a malformed or unbalanced #if/#elif/#else/#endif
    ARGS_FAIL_MEMORY = 4,
    ARGS_FAIL_CYCLE = 5,      // the source includes itself, directly or not
    ARGS_FAIL_DEPTH = 6,      // sources nested deeper than ARGS_MAX_DEPTH
    ARGS_FAIL_NOT_FILE = 7,   // a FIFO, device or directory: only regular files are read
    ARGS_FAIL_TOO_LARGE = 8,  // a file larger than ARGS_MAX_FILE_SIZE
};

// The reason in words ("it includes itself", or the operating system's
// text for os_error when the file cannot be opened or read).
const char *args_failure_text(args_failure failure, int os_error);

// argv: null-terminated. Returns 0 failure, 1 success, 2 success with a hidden
// file named directly in argv. On failure *argv_out is null, *count_out 0 and
// error_text names the item being expanded (a variable's value, a file name);
// *os_error is the errno of a file that could not be opened or read (0 else).
// Files are opened without blocking and read only when regular.
// tool: "orvsrv", "orveng", "orvrun" or "" (null counts as "").
int args_expand(char **argv, int *count_out, char ***argv_out, char *error_text, size_t error_size, const char *tool,
                args_failure *failure = nullptr, int *os_error = nullptr);
void args_free(char **argv);
// argv[0] = a copy of first, then the words of text; count includes first.
bool args_from_text(const char *text, int *count, char ***argv, const char *first);

// The directive scanner: copies the lines of text chosen for tool into out
// (capacity size, always terminated), each followed by one space. False on a
// directive error.
bool args_select_lines(const char *text, const char *tool, char *out, size_t size);

// Splits text in place into words; argv[0] = program_name, null-terminated.
// Returns the count including argv[0] (0 when memory runs out).
int switch_words(char *text, const char *program_name, char ***argv);
void switch_words_free(char **argv);
