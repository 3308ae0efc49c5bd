// The installation file search and the server's own directories. Paths
// are built in 4097-byte buffers with bounded appends; a candidate that
// would not fit is not tried. Data files are searched from the current
// directory outwards; code that is run or loaded is searched only in the
// installation's own places, so a file planted in the current directory or
// a relative search-path entry is never executed. Directories the server
// creates for its user are owner-only.
#include "utils/messages/inst_search.h"

#include "utils/config/inifile.h"

#include <pwd.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

// Finds files of the installation and chooses the paths of settings, diagnostic, log and ini
// files. The finders run through a fixed order of places and stop at the first readable candidate;
// most places go through inst_search_dir, which tries a directory and then its known
// subdirectories. Candidates are put together in Path, and results leave through deliver or
// nothing, so 0 means not found and a length not below the buffer size means the buffer was too
// small. The program's own location starts from srv_program_path, a weak null that a strong
// definition replaces at link time; while it is null, the running program's /proc entry is used.
__attribute__((weak)) const char *srv_program_path = nullptr;

namespace {

constexpr size_t kBuf = INST_PATH_MAX + 1;

// Tried in this order after the directory itself, and the first hit wins, so reordering changes
// which of two equally named files is found.
const char *const kSubdirs[] = {"res/", "scripts/", "tix/", "bin32/", "lib32/", "java/", "shared/", "../shared/"};
// The entries with ../ reach siblings of a listed directory: for a.sql and the entry /opt/x/bin64,
// one candidate is /opt/x/bin64/../scripts/a.sql.
const char *const kEnvSubdirs[] = {"../",       "res/",    "../res/",  "scripts/",  "../scripts/",
                                   "tix/",      "../tix/", "bin32/",   "../bin32/", "lib32/",
                                   "../lib32/", "java/",   "../java/", "shared/",   "../shared/"};
constexpr const char *kUserDir = ".orvanehome10";
constexpr const char *kDiagSubdir = "diagnostics";

// A bounded path text: every append either fits in 4096 characters or
// marks the path unusable. Kept on the heap: these searches also run on
// fiber stacks of 16 KB, which a few 4 KB buffers would overrun.
class Path {
public:
    Path() = default;
    explicit Path(const char *s) { add(s); }
    Path &add(const char *s) {
        size_t n = s ? std::strlen(s) : 0;
        // Once an append fails, later ones are ignored too, so callers can chain several and test
        // ok once at the end. The text then holds only what fitted and must not be used.
        if (!ok || s_.size() + n > INST_PATH_MAX) {
            ok = false;
            return *this;
        }
        s_.append(s ? s : "", n);
        return *this;
    }
    Path &slash() {
        // An empty path would become "/", the root, so callers turn away an empty directory or
        // replace it with "." first.
        if (s_.empty() || s_.back() != '/') add("/");
        return *this;
    }
    const char *c() const { return s_.c_str(); }
    size_t size() const { return s_.size(); }
    char back() const { return s_.empty() ? '\0' : s_.back(); }
    void pop() {
        if (!s_.empty()) s_.pop_back();
    }
    bool ok = true;

private:
    std::string s_;
};

// realpath into a heap text; empty when it fails.
std::string real_path(const char *path) {
    char *r = realpath(path, nullptr);
    if (!r) return std::string();
    std::string out(r);
    std::free(r);
    return out;
}

// Answers the full length even when nothing was copied. A 12-character path and size 10 give an
// empty out and 12, which tells the caller how much room is needed.
size_t deliver(const char *path, char *out, size_t size) {
    size_t n = std::strlen(path);
    if (out && size > n)
        std::memcpy(out, path, n + 1);
    else if (out && size)
        out[0] = '\0';
    return n;
}

size_t nothing(char *out, size_t size) {
    if (out && size) out[0] = '\0';
    return 0;
}

bool try_candidate(const Path &p, char *out, size_t size, size_t *found) {
    // found is set only on success, and is then above 0 because file_readable refuses an empty
    // path; the callers' tests for a non-zero length rely on that. A file whose path does not fit
    // out still counts as found and ends the search.
    if (!p.ok || !file_readable(p.c())) return false;
    *found = deliver(p.c(), out, size);
    return true;
}

bool is_dir(const char *path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// A directory text without its trailing '/' (only one with `one_slash`);
// false when it does not fit or nothing is left.
bool trimmed_dir(const char *dir, bool one_slash, Path *out) {
    Path p(dir);
    if (!p.ok) return false;
    // "/srv/a//" becomes "/srv/a/" with one_slash and "/srv/a" without it. "/" is used up entirely
    // and answers false, leaving *out as it was.
    while (p.size() > 0 && p.back() == '/') {
        p.pop();
        if (one_slash) break;
    }
    if (p.size() == 0) return false;
    *out = p;
    return true;
}

// HOME (one trailing '/' removed; "/" gives nothing), else the password
// database entry of the real user.
bool home_dir(Path *out, bool from_passwd) {
    const char *home = from_passwd ? nullptr : std::getenv("HOME");
    char work[1024];
    struct passwd pw, *res = nullptr;
    // The password database is asked only when HOME is unset; a HOME that is set but empty makes
    // the function fail in trimmed_dir.
    if (!home) {
        if (getpwuid_r(getuid(), &pw, work, sizeof work, &res) != 0 || !res || !res->pw_dir) return false;
        // pw_dir points into work, a local buffer, so the text has to be copied into a Path before
        // returning.
        home = res->pw_dir;
    }
    return trimmed_dir(home, true, out);
}

// The value of a directory variable without its trailing '/' characters.
bool dir_from_env(const char *var, Path *out) {
    const char *v = std::getenv(var);
    return v && *v && trimmed_dir(v, false, out);
}

// ORVANE10 is consulted only when OVDIR is unset, empty, nothing but slashes or too long.
bool install_dir(Path *out) { return dir_from_env("OVDIR", out) || dir_from_env("ORVANE10", out); }

// Searches `name` along a colon-separated list; with `absolute_only`,
// empty and relative entries (which mean the current directory) are passed
// over.
size_t search_list(const char *list, const char *prefix, const char *name, bool absolute_only, char *out, size_t size) {
    if (!list) return 0;
    const char *p = list;
    for (;;) {
        const char *colon = std::strchr(p, ':');
        size_t n = colon ? size_t(colon - p) : std::strlen(p);
        if (n <= INST_PATH_MAX) {
            std::string dir(p, n);
            // For an empty entry dir[0] is the terminating NUL, so it counts as relative. The list
            // "/a::b" tries /a, the current directory and b, but only /a with absolute_only.
            if (!absolute_only || dir[0] == '/') {
                Path c(n ? dir.c_str() : ".");
                c.slash().add(prefix).add(name);
                size_t found;
                if (try_candidate(c, out, size, &found)) return found;
            }
        }
        // Tested after the entry was tried, so the last entry is searched too, including the empty
        // one after a trailing colon.
        if (!colon) return 0;
        p = colon + 1;
    }
}

size_t search_env(const char *name, const char *variable, bool absolute_only, char *out, size_t size) {
    if (!name || !*name || !variable) return 0;
    const char *list = std::getenv(variable);
    if (!list) return 0;
    // The whole list is searched for the plain name before any subdirectory is tried. A direct hit
    // in the last entry therefore wins over a hit in a subdirectory of the first.
    if (size_t n = search_list(list, "", name, absolute_only, out, size)) return n;
    for (const char *sub : kEnvSubdirs)
        if (size_t n = search_list(list, sub, name, absolute_only, out, size)) return n;
    return 0;
}

// The directory part of a path, cut after the last '/'; "" when none.
bool dir_part(const char *path, Path *out) {
    const char *slash = std::strrchr(path, '/');
    if (!slash) return false;
    Path p(std::string(path, size_t(slash - path) + 1).c_str());
    if (!p.ok) return false;
    *out = p;
    return true;
}

// The program's directory and its parent.
size_t search_program_dir(const char *program, const char *name, char *out, size_t size) {
    Path dir;
    if (!dir_part(program, &dir)) return 0;
    if (size_t n = inst_search_dir(name, dir.c(), out, size)) return n;
    // For the program /opt/x/bin64/srv this searches /opt/x/bin64/.., and so also finds
    // /opt/x/scripts/a.sql.
    Path up(dir.c());
    up.add("..");
    if (up.ok)
        if (size_t n = inst_search_dir(name, up.c(), out, size)) return n;
    return 0;
}

// The program path as given; a bare name is looked up along PATH.
bool program_as_given(Path *out) {
    const char *prog = srv_program_path;
    if (!prog || !*prog) return false;
    // A path with a slash is used as it stands, relative to the current directory if it does not
    // start with one; PATH plays no part.
    if (std::strchr(prog, '/')) {
        *out = Path(prog);
        return out->ok;
    }
    // With kBuf bytes each path that Path accepts fits, so a non-zero answer means that found
    // holds the path.
    std::vector<char> found(kBuf);
    if (!search_list(std::getenv("PATH"), "", prog, false, found.data(), found.size())) return false;
    *out = Path(found.data());
    return out->ok;
}

// The program's real path: the recorded program path resolved, else the
// kernel's record of the running program.
bool program_resolved(Path *out) {
    Path given;
    if (program_as_given(&given)) {
        // Resolving follows symbolic links: a program started through a link in another directory
        // leads to the directory where it is really installed.
        std::string real = real_path(given.c());
        if (!real.empty()) {
            *out = Path(real.c_str());
            return out->ok;
        }
    }
    // Used when no program path is recorded, a bare name is not on PATH, or the path no longer
    // resolves.
    std::vector<char> exe(kBuf);
    if (!exe_path(exe.data(), exe.size())) return false;
    *out = Path(exe.data());
    return out->ok;
}

size_t search_install(const char *name, char *out, size_t size) {
    Path inst;
    if (!install_dir(&inst)) return 0;
    const char *sub = inst_type_subdir(name);
    // The directory for the file type comes before the general search. For a.uct it is
    // charsets/unicode/, which is not in kSubdirs and would otherwise not be looked at.
    if (*sub) {
        Path typed(inst.c());
        typed.slash().add(sub);
        if (typed.ok)
            if (size_t n = inst_search_dir(name, typed.c(), out, size)) return n;
    }
    return inst_search_dir(name, inst.c(), out, size);
}

size_t search_maker(const char *name, char *out, size_t size) {
    Path maker;
    if (!dir_from_env("KELMAR", &maker)) return 0;
    return inst_search_dir(name, maker.c(), out, size);
}

bool ends_with_ci(const char *s, const char *suffix) {
    size_t n = std::strlen(s), m = std::strlen(suffix);
    // The length test comes first, since s + n - m would point before the string for a name
    // shorter than the suffix.
    return n >= m && strcasecmp(s + n - m, suffix) == 0;
}

}  // namespace

bool file_readable(const char *path) {
    if (!path || !*path) return false;
    int r;
    do {
        // access checks with the real user id, not the effective one, and also succeeds for a
        // readable directory.
        r = access(path, R_OK);
    } while (r < 0 && errno == EINTR);
    return r == 0;
}

bool dir_writable(const char *path) {
    if (!path || !*path) return false;
    Path p(path);
    if (!p.ok) return false;
    // The length test keeps "/" itself from becoming an empty path.
    if (p.size() > 1 && p.back() == '/') p.pop();
    return is_dir(p.c()) && access(p.c(), W_OK) == 0;
}

bool dir_usable_or_create(const char *path) {
    if (!path || !*path) return false;
    struct stat st;
    if (stat(path, &st) != 0) {
        // Only a missing path is created; other stat failures, such as a parent that may not be
        // searched, give false.
        if (errno != ENOENT) return false;
        int r;
        do {
            // Makes one level only. With a missing parent mkdir fails, so callers create nested
            // directories from the outside in.
            r = mkdir(path, 0700);
        } while (r < 0 && errno == EINTR);
        return r == 0;
    }
    return S_ISDIR(st.st_mode) && access(path, W_OK) == 0;
}

const char *inst_type_subdir(const char *name) {
    if (!name) return "";
    // The last dot decides and case counts: a.b.sql gives scripts/, while a.SQL gives an empty
    // text and so no special directory.
    const char *dot = std::strrchr(name, '.');
    if (!dot) return "";
    if (std::strcmp(dot, ".sql") == 0) return "scripts/";
    if (std::strcmp(dot, ".zip") == 0 || std::strcmp(dot, ".jar") == 0) return "java/";
    if (std::strcmp(dot, ".uct") == 0) return "charsets/unicode/";
    return "";
}

// Tries the directory as given, then its resolved form, then each of kSubdirs below the given
// form. A miss empties out, so no earlier path is left in it.
size_t inst_search_dir(const char *name, const char *directory, char *out, size_t size) {
    if (!name || !*name || !directory || !*directory) return nothing(out, size);
    size_t found;
    Path direct(directory);
    direct.slash().add(name);
    if (try_candidate(direct, out, size, &found)) return found;
    std::string real = real_path(directory);
    if (!real.empty()) {
        Path r(real.c_str());
        r.slash().add(name);
        if (try_candidate(r, out, size, &found)) return found;
    }
    for (const char *sub : kSubdirs) {
        Path c(directory);
        c.slash().add(sub).add(name);
        if (try_candidate(c, out, size, &found)) return found;
    }
    return nothing(out, size);
}

size_t inst_search_env(const char *name, const char *variable, char *out, size_t size) {
    size_t n = search_env(name, variable, false, out, size);
    return n ? n : nothing(out, size);
}

size_t inst_find_file(const char *name, char *out, size_t size) {
    if (!name || !*name) return nothing(out, size);
    std::string cwd = real_path(".");
    // The search from the current directory is skipped when that directory is the root or cannot
    // be resolved.
    if (!cwd.empty() && cwd != "/")
        if (size_t n = inst_search_dir(name, ".", out, size)) return n;
    Path prog;
    if (program_as_given(&prog))
        if (size_t n = search_program_dir(prog.c(), name, out, size)) return n;
    // The second form matters when the program was started through a link: the first looks beside
    // the link, this one beside the real program.
    if (program_resolved(&prog))
        if (size_t n = search_program_dir(prog.c(), name, out, size)) return n;
    if (size_t n = search_maker(name, out, size)) return n;
    if (size_t n = search_env(name, "PATH", false, out, size)) return n;
    if (size_t n = search_env(name, "LD_LIBRARY_PATH", false, out, size)) return n;
    if (size_t n = search_install(name, out, size)) return n;
    return nothing(out, size);
}

size_t inst_find_code_file(const char *name, char *out, size_t size) {
    if (!name || !*name) return nothing(out, size);
    Path prog;
    // Unlike inst_find_file, this uses only the resolved program path, puts the installation ahead
    // of KELMAR, and leaves out the current directory as a starting place.
    if (program_resolved(&prog))
        if (size_t n = search_program_dir(prog.c(), name, out, size)) return n;
    if (size_t n = search_install(name, out, size)) return n;
    if (size_t n = search_maker(name, out, size)) return n;
    // The true passes over empty and relative entries of the variable, here and for
    // LD_LIBRARY_PATH below.
    if (size_t n = search_env(name, "PATH", true, out, size)) return n;
    if (size_t n = search_env(name, "LD_LIBRARY_PATH", true, out, size)) return n;
    return nothing(out, size);
}

size_t exe_path(char *buffer, size_t size) {
    if (!buffer || size == 0) return 0;
    char link[64];
    std::snprintf(link, sizeof link, "/proc/%u/exe", unsigned(getpid()));
    ssize_t n = readlink(link, buffer, size);
    // readlink adds no NUL and cuts silently at size. A result that fills the buffer may be cut
    // and leaves no room for the NUL, so it is refused: a 10-character path needs size 11.
    if (n <= 0 || size_t(n) > size - 1) {
        buffer[0] = '\0';
        return 0;
    }
    buffer[n] = '\0';
    return size_t(n);
}

size_t exe_dir(char *buffer, size_t size) {
    size_t n = exe_path(buffer, size);
    if (!n) return 0;
    char *slash = std::strrchr(buffer, '/');
    if (!slash) {
        buffer[0] = '\0';
        return 0;
    }
    // Keeps the slash: "/opt/x/srv" becomes "/opt/x/" and the answer is 7.
    slash[1] = '\0';
    return size_t(slash + 1 - buffer);
}

size_t user_settings_file(const char *name, char *out, size_t size) {
    Path home;
    if (!name || !home_dir(&home, false)) return nothing(out, size);
    home.add("/").add(kUserDir);
    // The settings directory is created here if it is missing, even when the caller only wants to
    // look for a file. The file itself is not checked.
    if (!home.ok || !dir_usable_or_create(home.c())) return nothing(out, size);
    home.add("/").add(name);
    // Here a short buffer answers 0 instead of the length needed: a 20-character path needs size
    // 21.
    if (!home.ok || !out || home.size() > size - 1) return nothing(out, size);
    return deliver(home.c(), out, size);
}

size_t user_settings_file_existing(const char *name, char *out, size_t size) {
    size_t n = user_settings_file(name, out, size);
    if (n && file_readable(out)) return n;
    return nothing(out, size);
}

size_t diag_dir(char *out, size_t size) {
    Path chosen;
    bool have = false;
    // A directory named by OVDIAGDIR is used only if it exists and is writable; it is not created.
    // Otherwise the choice falls to the user's directory, the current one and then a temporary
    // one.
    if (const char *d = std::getenv("OVDIAGDIR"))
        if (dir_writable(d)) {
            chosen = Path(d);
            have = chosen.ok;
        }
    if (!have) {
        Path home;
        if (home_dir(&home, false)) {
            home.add("/").add(kUserDir);
            // Two steps, because dir_usable_or_create makes a single level: the user directory has
            // to exist before diagnostics can be made in it.
            if (home.ok && dir_usable_or_create(home.c())) {
                home.add("/").add(kDiagSubdir);
                if (home.ok && dir_usable_or_create(home.c())) {
                    chosen = home;
                    have = true;
                }
            }
        }
    }
    if (!have) {
        if (dir_writable(".")) {
            chosen = Path(".");
        } else {
            const char *tmp = nullptr;
            // The first variable that is set wins, even if its directory turns out unusable; the
            // later ones and /tmp are then not tried.
            for (const char *v : {"OVTMP", "TMP", "TMPDIR", "TEMP"})
                if ((tmp = std::getenv(v))) break;
            chosen = Path(tmp ? tmp : "/tmp");
        }
    }
    // The temporary directory has not been tested until here, so this check is what turns an
    // unusable one into an empty answer.
    if (!chosen.ok || !dir_writable(chosen.c())) return nothing(out, size);
    return deliver(chosen.c(), out, size);
}

size_t diag_file_path(const char *name, char *out, size_t size) {
    std::vector<char> dir(kBuf);
    if (!name || !diag_dir(dir.data(), dir.size())) return nothing(out, size);
    Path p(dir.data());
    p.add("/").add(name);
    if (!p.ok || !out || p.size() > size - 1) return nothing(out, size);
    return deliver(p.c(), out, size);
}

size_t log_file_path(const char *name, char *out, size_t size) {
    if (!name) return nothing(out, size);
    Path p;
    const char *logdir = std::getenv("OVLOGDIR");
    Path home;
    if (logdir && dir_writable(logdir)) {
        p = Path(logdir);
        p.add("/").add(name);
    } else if (const char *h = std::getenv("HOME")) {
        p = Path(h);
        // Below the home directory the name gets a leading dot: HOME=/home/u and a.log give
        // /home/u/.a.log. In OVLOGDIR it stays as it is.
        p.add("/.").add(name);
    } else if (home_dir(&home, true)) {
        p = home;
        p.add("/.").add(name);
    } else {
        // With neither a log directory nor a home the bare name is used, relative to the current
        // directory.
        p = Path(name);
    }
    if (!p.ok || !out || p.size() > size - 1) return nothing(out, size);
    return deliver(p.c(), out, size);
}

size_t ini_file_path(const char *name, char *out, size_t size) {
    if (!name) return nothing(out, size);
    Path p;
    Path home;
    if (std::strcmp(name, ".odbc.ini") == 0) {
        // The ODBC data-source file has its own location rules.
        size_t n = odbc_ini_default(name, out, size);
        return n ? n : nothing(out, size);
    } else if (std::strcmp(name, "ovsrv.ini") == 0 && home_dir(&home, false)) {
        p = home;
        p.add("/").add(name);
    } else {
        // Other names are placed directly under the root, as is ovsrv.ini when no home directory
        // is found. Whether the file exists is not checked.
        p = Path("/");
        p.add(name);
    }
    if (!p.ok) return nothing(out, size);
    return deliver(p.c(), out, size);
}

size_t class_file_find(const char *name, const char *class_path, char *out, size_t size) {
    if (!name || !*name) return nothing(out, size);
    // Without a class path the general search takes over, and the suffix test below does not apply
    // to it.
    if (!class_path) return inst_find_file(name, out, size);
    if (!ends_with_ci(name, ".class") && !ends_with_ci(name, ".cls") && !ends_with_ci(name, ".jar") &&
        !ends_with_ci(name, ".zip"))
        return nothing(out, size);
    const char *p = class_path;
    while (*p) {
        const char *colon = std::strchr(p, ':');
        size_t n = colon ? size_t(colon - p) : std::strlen(p);
        // An overlong entry ends the scan instead of being skipped; the name on its own is still
        // tried after the loop.
        if (n > INST_PATH_MAX) break;
        // Empty entries are skipped here, whereas search_list reads them as the current directory.
        if (n > 0) {
            std::string entry(p, n);
            // An entry that contains the name is taken as the file itself: for a.jar the entry
            // /j/a.jar is tested as it stands, while /j leads to /j/a.jar.
            if (entry.find(name) != std::string::npos) {
                if (file_readable(entry.c_str())) return deliver(entry.c_str(), out, size);
            } else {
                Path c(entry.c_str());
                c.add("/").add(name);
                if (!c.ok) break;
                if (file_readable(c.c())) return deliver(c.c(), out, size);
            }
        }
        if (!colon) break;
        p = colon + 1;
    }
    if (file_readable(name)) return deliver(name, out, size);
    return nothing(out, size);
}

size_t inst_find_installed_file(const char *name, char *out, size_t size) {
    // Only a plain file name is accepted, so that the name adds a single component to the
    // directories searched and cannot lead out of them.
    if (!name || !*name || std::strchr(name, '/') || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
        return nothing(out, size);
    Path prog;
    if (program_resolved(&prog))
        if (size_t n = search_program_dir(prog.c(), name, out, size)) return n;
    // The search ends with the installation directory; KELMAR and the directories of PATH and
    // LD_LIBRARY_PATH are not searched for the name.
    if (size_t n = search_install(name, out, size)) return n;
    return nothing(out, size);
}
