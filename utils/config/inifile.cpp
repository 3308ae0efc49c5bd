// Ini files: parse, cache, refresh on change, crash-safe rewrite, hidden-file
// recognition, and the process-wide ODBC ini object with its file search.
#include "utils/config/inifile.h"
#include "utils/config/cfg_fixed.h"
#include "utils/config/cfg_text.h"
#include "utils/messages/inst_search.h"

#include <fcntl.h>
#include <pwd.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <new>
#include <string>

namespace {

// Reads ini files into linked sections of key and value entries, answers from that cache, and
// writes changes back by producing the whole text anew. The open functions go through open_locked,
// which takes the file lock for updates and loads the text through read_whole and parse_text.
// get_section and list_sections call refresh first and hand out copies, because a reload frees the
// cached sections. put_section and delete_section need a file opened for update and end in
// write_all. The ODBC functions at the end locate an ini file and share one open object under
// g_odbc_mutex.
int retry_open(const char *path, int flags, mode_t mode) {
    int fd;
    do fd = ::open(path, flags | O_CLOEXEC, mode);
    while (fd < 0 && errno == EINTR);
    return fd;
}

bool write_full(int fd, const char *p, size_t n) {
    while (n) {
        // write may take fewer bytes than asked, so the loop goes on from where it stopped. After
        // an error, part of the text can already be in the file.
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= (size_t)w;
    }
    return true;
}

bool lock_whole(int fd) {
    // From the start, length 0: the whole file however it grows.
    if (lseek(fd, 0, SEEK_SET) < 0) return false;
    int r;
    // lockf counts from the current file position, so the seek must come first. F_LOCK waits for
    // other holders, and a signal can end that wait with EINTR, hence the loop.
    do r = lockf(fd, F_LOCK, 0);
    while (r < 0 && errno == EINTR);
    return r == 0;
}

// An inode number is unique only within one device, so both must match.
bool same_file(const struct stat &a, const struct stat &b) { return a.st_ino == b.st_ino && a.st_dev == b.st_dev; }

// A file found in the per-user directory is taken only when the user owns
// it and its directory, and neither is writable by others: nobody else may
// plant configuration there.
bool owner_only(const char *path) {
    struct stat st;
    // 022 are the write bits of group and others: mode 0644 passes, 0664 does not.
    if (stat(path, &st) != 0 || st.st_uid != geteuid() || (st.st_mode & 022)) return false;
    std::string dir(path);
    size_t slash = dir.rfind('/');
    if (slash == std::string::npos) return true;
    // For a file directly under the root, such as /a.ini, slash is 0; one character is kept so
    // that the directory is / and not an empty name.
    dir.resize(slash ? slash : 1);
    if (stat(dir.c_str(), &st) != 0 || st.st_uid != geteuid() || (st.st_mode & 022)) return false;
    return true;
}

}  // namespace

// ---- sections ----

c_cfg_section::c_cfg_section(const char *name) : name_(cfg_strdup(name ? name : "")) {}

c_cfg_section::~c_cfg_section() {
    while (first_) {
        c_cfg_entry *e = first_;
        first_ = e->next;
        if (e->value) cfg_wipe(e->value);  // data sources hold passwords
        free(e->key);
        free(e->value);
        free(e);
    }
    free(name_);
}

// Ignores case. Of repeated keys the first one wins, because append adds at the end without
// looking for an equal key.
c_cfg_entry *c_cfg_section::find_entry(const char *key) const {
    for (c_cfg_entry *e = first_; e; e = e->next)
        if (!strcasecmp(e->key, key)) return e;
    return nullptr;
}

const char *c_cfg_section::get_value(const char *key) const {
    c_cfg_entry *e = find_entry(key);
    return e ? e->value : nullptr;
}

bool c_cfg_section::append(const char *key, const char *value) {
    c_cfg_entry *e = static_cast<c_cfg_entry *>(malloc(sizeof(c_cfg_entry)));
    if (!e) return false;
    e->key = cfg_strdup(key);
    e->value = cfg_strdup(value ? value : "");
    e->next = nullptr;
    // The entry is linked only when both copies exist, so a failure leaves the list unchanged.
    // free accepts the null one of the two.
    if (!e->key || !e->value) {
        free(e->key);
        free(e->value);
        free(e);
        return false;
    }
    if (last_)
        last_->next = e;
    else
        first_ = e;
    last_ = e;
    return true;
}

bool c_cfg_section::set_value(const char *key, const char *value) {
    if (c_cfg_entry *e = find_entry(key)) {
        // The copy comes first: a failure then keeps the old value, and value may even point into
        // the text that is freed below.
        char *v = cfg_strdup(value ? value : "");
        if (!v) return false;
        cfg_wipe(e->value);
        free(e->value);
        e->value = v;
        return true;
    }
    return append(key, value);
}

c_cfg_section *c_cfg_section::copy() const {
    c_cfg_section *s = new (std::nothrow) c_cfg_section(name_);
    if (!s || !s->valid()) {
        delete s;
        return nullptr;
    }
    for (c_cfg_entry *e = first_; e; e = e->next)
        if (!s->append(e->key, e->value)) {
            // A partly filled section is deleted, so the caller gets all entries or null.
            delete s;
            return nullptr;
        }
    return s;
}

// Must match what write_all prints: brackets and line feed take 3 bytes, = and line feed 2 for
// each entry, the blank line after the section 1. Section a with k=v gives 4 + 4 + 1 = 9. The
// terminating zero is not counted.
size_t c_cfg_section::text_size() const {
    size_t n = strlen(name_) + 3;
    for (c_cfg_entry *e = first_; e; e = e->next) n += strlen(e->key) + strlen(e->value) + 2;
    return n + 1;
}

// Returns the keys one after another, each with its zero, and one more zero as the end mark. UID
// and DSN take 4 + 4 + 1 = 9 bytes; a section without entries gives a single zero. The caller
// frees the block.
char *c_cfg_section::keys_block() const {
    size_t n = 1;
    for (c_cfg_entry *e = first_; e; e = e->next) n += strlen(e->key) + 1;
    char *out = static_cast<char *>(malloc(n));
    if (!out) return nullptr;
    char *w = out;
    for (c_cfg_entry *e = first_; e; e = e->next) {
        size_t k = strlen(e->key) + 1;
        memcpy(w, e->key, k);
        w += k;
    }
    *w = 0;
    return out;
}

c_cfg_name_list::~c_cfg_name_list() {
    while (first) {
        c_cfg_name *n = first;
        first = n->next;
        free(n->text);
        free(n);
    }
}

// ---- hidden files ----

void cfg_scramble(unsigned char *buffer, size_t length) {
    unsigned char s[256];
    // Works on a copy of the start state, so each call produces the same byte stream. The stream
    // is combined by XOR, so a second call over the same length restores the bytes.
    memcpy(s, cfg_hidden_file_state, sizeof s);
    unsigned char i = 0, j = 0;
    for (size_t k = 0; k < length; ++k) {
        // The one-byte indexes wrap from 255 to 0 by themselves, which keeps them inside the 256
        // entries of s.
        i = (unsigned char)(i + 1);
        j = (unsigned char)(j + s[i]);
        unsigned char t = s[i];
        s[i] = s[j];
        s[j] = t;
        buffer[k] ^= s[(unsigned char)(s[i] + s[j])];
    }
}

bool cfg_unhide(char *buffer, size_t *length, bool *broken) {
    *broken = false;
    size_t n = *length;
    // The signature is compared before anything is changed, so an ordinary ini file returns false
    // with its buffer untouched. Six bytes or fewer leave no content after the header and count as
    // ordinary too.
    if (n <= 6 || memcmp(buffer, cfg_hidden_file_signature, 4) != 0) return false;
    unsigned char *b = reinterpret_cast<unsigned char *>(buffer);
    cfg_scramble(b, n);
    // The content length is stored low byte first. For a file of 1006 bytes, b[4] is 232 and b[5]
    // is 3: 232 + 3 * 256 = 1000, which equals n - 6.
    size_t stated = b[4] | (b[5] << 8);
    // These checks apply to the unscrambled bytes. The result is true for a damaged hidden file as
    // well, so a caller must look at broken before using the buffer. Two length bytes limit the
    // content to 65535.
    if (memcmp(b, cfg_hidden_file_integrity, 4) != 0 || n - 6 > 0xFFFF || stated != n - 6) {
        memset(buffer, 0, n);
        *broken = true;
        return true;
    }
    // Drops the six header bytes. The areas overlap, hence memmove, and the zero still falls
    // inside the old buffer because n - 6 is below n.
    memmove(buffer, buffer + 6, n - 6);
    buffer[n - 6] = 0;
    *length = n - 6;
    return true;
}

// ---- file operations ----

c_cfg_fileops::~c_cfg_fileops() {
    if (fd >= 0) ::close(fd);
}

// Returns a heap text with a terminating zero, which the caller frees. Null stands for an empty
// file as well as for a read error, a file above 64 MiB, a damaged hidden file or a file that
// shrank in five attempts; length is 0 then.
char *c_cfg_fileops::read_whole(size_t *length) {
    *length = 0;
    if (fd < 0) return nullptr;
    for (int attempt = 0; attempt < 5; ++attempt) {
        off_t end = lseek(fd, 0, SEEK_END);
        if (end < 0 || lseek(fd, 0, SEEK_SET) < 0) return nullptr;
        if (end == 0) return nullptr;
        if ((uint64_t)end > 64u * 1024 * 1024) return nullptr;  // not a configuration file
        size_t size = (size_t)end;
        char *buf = static_cast<char *>(malloc(size + 1));
        if (!buf) return nullptr;
        size_t got = 0;
        bool error = false;
        while (got < size) {
            ssize_t r = ::read(fd, buf + got, size - got);
            if (r < 0) {
                if (errno == EINTR) continue;
                error = true;
                break;
            }
            if (r == 0) break;
            got += (size_t)r;
        }
        if (error) {
            free(buf);
            return nullptr;
        }
        if (got < size) {  // the file shrank while being read: again
            free(buf);
            continue;
        }
        bool broken;
        // For a hidden file this lowers size to the content length, so the decoding and the final
        // zero below work on the shorter text.
        if (cfg_unhide(buf, &size, &broken) && broken) {
            free(buf);
            return nullptr;
        }
        decode_after_read(buf, size);
        buf[size] = 0;
        *length = size;
        return buf;
    }
    return nullptr;
}

// ---- the cached ini file ----

c_cfg_inifile_base::c_cfg_inifile_base(const char *path, bool no_user_dir, unsigned max_sections, bool search, int kind,
                                       void *opaque_in)
    : max_sections_(max_sections) {
    opaque = opaque_in;
    if (!path) path = "";
    // With search on, a path is still used as given when it is absolute or can be opened from the
    // current directory.
    bool as_given = !search || (path[0] == '/' && path[1]);
    if (!as_given) {
        int probe = retry_open(path, O_RDONLY, 0);
        if (probe >= 0) {
            ::close(probe);
            as_given = true;
        }
    }
    if (as_given || !*path) {
        path_ = cfg_strdup(path);
        return;
    }
    char found[INST_PATH_MAX];
    size_t n = 0;
    // The places are tried in order, and n stays 0 until one fits: an existing per-user file,
    // inst_find_file, the per-user path for a file yet to be made, then the default of the kind.
    // Kind 2 skips both per-user steps and ends in odbc_ini_default.
    if (kind != 2 && !no_user_dir) {
        n = user_settings_file_existing(path, found, sizeof found);
        if (n && !owner_only(found)) n = 0;
    }
    if (!n) n = inst_find_file(path, found, sizeof found);
    if (!n && kind != 2) {
        // The per-user path even before the file exists, but never a file
        // there that others could have written.
        n = user_settings_file(path, found, sizeof found);
        if (n && access(found, F_OK) == 0 && !owner_only(found)) n = 0;
    }
    if (!n) n = kind == 2 ? odbc_ini_default(path, found, sizeof found) : ini_file_path(path, found, sizeof found);
    path_ = cfg_strdup(n ? found : path);
}

c_cfg_inifile_base::~c_cfg_inifile_base() {
    if (fd >= 0) {
        ::close(fd);
        // The destructor of c_cfg_fileops runs after this one and closes fd unless it is negative;
        // without the reset the descriptor would be closed twice.
        fd = -1;
    }
    drop_sections();
    free(path_);
}

void c_cfg_inifile_base::drop_sections() {
    while (first_) {
        c_cfg_section *s = first_;
        first_ = s->next;
        delete s;
    }
    last_ = nullptr;
    count_ = 0;
}

void c_cfg_inifile_base::add_section(c_cfg_section *s) {
    s->next = nullptr;
    if (last_)
        last_->next = s;
    else
        first_ = s;
    last_ = s;
    ++count_;
}

// Works in place: line ends, closing brackets and = are overwritten with zeros. The sections keep
// copies, so the caller can clear and free text afterwards. A run of CR and LF counts as one
// break, which covers both styles of line end and drops blank lines.
void c_cfg_inifile_base::parse_text(char *text) {
    c_cfg_section *cur = nullptr;
    char *p = text;
    while (*p) {
        while (*p == '\r' || *p == '\n') ++p;
        if (!*p) break;
        char *line = p;
        while (*p && *p != '\r' && *p != '\n') ++p;
        if (*p) *p++ = 0;

        char *q = line;
        while (cfg_is_space(*q)) ++q;
        if (*q == '[') {
            // The last ] closes the name, and only blanks may follow it: [a]b] names the section
            // a]b. A line such as [x]=1 is no heading and goes on to be read as an entry.
            char *close = strrchr(q, ']');
            char *after = close ? close + 1 : nullptr;
            while (after && cfg_is_space(*after)) ++after;
            if (close && !*after) {
                *close = 0;
                c_cfg_section *s = new (std::nothrow) c_cfg_section(q + 1);
                if (!s || !s->valid()) {
                    delete s;
                    // Entries after a section that could not be made are skipped; otherwise they
                    // would end up in the section before it.
                    cur = nullptr;
                    continue;
                }
                add_section(s);
                cur = s;
                continue;
            }
        }
        // The first = splits the line, so a value may contain more of them: " UID = a=b " gives
        // the key UID and the value a=b. Lines without = and lines before the first section are
        // skipped.
        char *eq = strchr(line, '=');
        if (!eq || !cur) continue;
        *eq = 0;
        char *key = line;
        while (cfg_is_space(*key)) ++key;
        char *kend = eq;
        while (kend > key && cfg_is_space(kend[-1])) *--kend = 0;
        char *value = eq + 1;
        while (cfg_is_space(*value)) ++value;
        char *vend = value + strlen(value);
        while (vend > value && cfg_is_space(vend[-1])) *--vend = 0;
        if (!*key) continue;
        cur->append(key, value);
    }
}

bool c_cfg_inifile_base::changed_since_load(const struct stat &st) const {
    // Inode and device tell a different file under the same name; time and size tell a change
    // within the same file. One difference is enough for a reload.
    return !loaded_ || st.st_mtim.tv_sec != mtime_sec_ || st.st_mtim.tv_nsec != mtime_nsec_ ||
           (uint64_t)st.st_size != loaded_size_ || (uint64_t)st.st_ino != ino_ || (uint64_t)st.st_dev != dev_;
}

void c_cfg_inifile_base::remember(const struct stat &st) {
    mtime_sec_ = st.st_mtim.tv_sec;
    mtime_nsec_ = st.st_mtim.tv_nsec;
    loaded_size_ = (uint64_t)st.st_size;
    ino_ = (uint64_t)st.st_ino;
    dev_ = (uint64_t)st.st_dev;
}

void c_cfg_inifile_base::reload_if_changed() {
    // A closed object reloads nothing and goes on answering from the sections it already has.
    if (fd < 0) return;
    // A reader follows a file that was replaced under its name (a rewrite by
    // another process, an editor's save): it reopens the new file.
    struct stat named, st;
    if (!writable_ && stat(path_, &named) == 0 && fstat(fd, &st) == 0 && !same_file(named, st)) {
        int nfd = retry_open(path_, open_flags, 0);
        // If the new file cannot be opened, the old descriptor stays in use.
        if (nfd >= 0) {
            ::close(fd);
            fd = nfd;
        }
    }
    if (fstat(fd, &st) != 0) {
        loaded_ = false;
        mtime_sec_ = 0;
        mtime_nsec_ = 0;
        return;
    }
    if (!changed_since_load(st)) return;
    drop_sections();
    size_t len;
    char *text = read_whole(&len);
    if (text) {
        parse_text(text);
        memset(text, 0, len);
        free(text);
    }
    file_size = len;
    loaded_ = true;
    // st was taken before the read. If the file changed while it was being read, the next fstat
    // differs from these values and refresh loads it again.
    remember(st);
}

void c_cfg_inifile_base::refresh() {
    // Reload while the file keeps changing between reads, ten times at most.
    for (int attempt = 0; attempt < 10; ++attempt) {
        reload_if_changed();
        struct stat now;
        if (fd < 0 || fstat(fd, &now) != 0 || !changed_since_load(now)) return;
    }
    loaded_ = false;  // still changing: the next operation reloads
}

bool c_cfg_inifile_base::open_locked(int flags, bool take_lock) {
    lock();
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
    // Truncation waits for the lock: another process may be using the file.
    bool truncate = flags & O_TRUNC;
    flags &= ~O_TRUNC;
    // A pass that finds the name pointing to another file starts over with that file. After 100
    // such passes fd is -1 and the open fails.
    for (int attempt = 0; attempt < 100; ++attempt) {
        fd = retry_open(path_, flags, 0660);
        if (fd < 0) break;
        // A reader uses the stored flags to reopen a replaced file, and that must not create one.
        open_flags = flags & ~(O_CREAT | O_EXCL);
        // The access mode is a field, not a set of bits: O_RDONLY is 0 on Linux and cannot be
        // tested with a plain &, so the mask comes first.
        writable_ = (flags & O_ACCMODE) != O_RDONLY;
        if (!take_lock) break;
        if (!lock_whole(fd)) {
            ::close(fd);
            fd = -1;
            break;
        }
        // The file may have been replaced while we waited for the lock: the
        // lock must be on the file the name now points to.
        struct stat named, st;
        if (stat(path_, &named) == 0 && fstat(fd, &st) == 0 && same_file(named, st)) break;
        ::close(fd);
        fd = -1;
    }
    bool ok = fd >= 0;
    if (ok && truncate && ftruncate(fd, 0) != 0) {
        ::close(fd);
        fd = -1;
        ok = false;
    }
    if (ok) {
        // Forces the reload below, which finds the empty file and leaves no sections.
        if (truncate) loaded_ = false;
        reload_if_changed();
    }
    unlock();
    return ok;
}

bool c_cfg_inifile_base::open_for_update() { return open_locked(O_RDWR | O_CREAT, true); }
bool c_cfg_inifile_base::open_for_read() { return open_locked(O_RDONLY, false); }
bool c_cfg_inifile_base::open_truncated_for_update() { return open_locked(O_RDWR | O_CREAT | O_TRUNC, true); }
bool c_cfg_inifile_base::open_existing_for_update() { return open_locked(O_RDWR, true); }

// Returns a copy that the caller deletes, since the next refresh may free the cached section. Null
// means that no section has this name, ignoring case, or that the copy failed. Of repeated
// sections the first one is returned.
c_cfg_section *c_cfg_inifile_base::get_section(const char *name) {
    lock();
    refresh();
    c_cfg_section *copy = nullptr;
    for (c_cfg_section *s = first_; s; s = s->next)
        if (!strcasecmp(s->name(), name ? name : "")) {
            copy = s->copy();
            break;
        }
    unlock();
    return copy;
}

c_cfg_name_list *c_cfg_inifile_base::list_sections() {
    lock();
    refresh();
    c_cfg_name_list *list = new (std::nothrow) c_cfg_name_list;
    for (c_cfg_section *s = first_; list && s; s = s->next) {
        c_cfg_name *n = static_cast<c_cfg_name *>(malloc(sizeof(c_cfg_name)));
        if (!n || !(n->text = cfg_strdup(s->name()))) {
            // When only the text copy failed, n is not in the list yet and has to be freed apart
            // from it.
            free(n);
            delete list;
            list = nullptr;
            break;
        }
        n->next = nullptr;
        if (list->last)
            list->last->next = n;
        else
            list->first = n;
        list->last = n;
        ++list->count;
    }
    unlock();
    return list;
}

// Rewrites the file: the text goes to a new file beside it, which is locked,
// synced and renamed over the old name. Whoever waits for the old file's lock
// then finds the name moved and locks the new file.
bool c_cfg_inifile_base::write_all() {
    // Sections are dropped from the front, and put_section adds at the end, so those put longest
    // ago go first. With a limit of 2, putting c into a, b leaves b, c. A limit of 0 means no
    // limit.
    while (max_sections_ && count_ > max_sections_) {
        c_cfg_section *s = first_;
        first_ = s->next;
        if (last_ == s) last_ = nullptr;
        --count_;
        delete s;
    }
    size_t total = 0;
    for (c_cfg_section *s = first_; s; s = s->next) total += s->text_size();
    // text_size does not count a terminating zero, so one byte is added for the whole text.
    char *text = static_cast<char *>(malloc(total + 1));
    if (!text) return false;
    char *w = text;
    for (c_cfg_section *s = first_; s; s = s->next) {
        w += sprintf(w, "[%s]\n", s->name());
        for (c_cfg_entry *e = s->first(); e; e = e->next) w += sprintf(w, "%s=%s\n", e->key, e->value);
        *w++ = '\n';
    }
    *w = 0;
    size_t len = (size_t)(w - text);
    encode_before_write(text, len);

    // The new file is made in the same directory because rename cannot cross file systems.
    // mkostemp writes the final name into tmp, which the rename and the cleanup below use.
    std::string tmp = std::string(path_) + ".XXXXXX";
    int nfd = mkostemp(&tmp[0], O_CLOEXEC);
    // Only a refused creation leads to the rewrite in place. Other errors, such as a full disk,
    // fail below with the old file untouched.
    if (nfd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS)) {
        // No new file may be made beside it (a directory we cannot write):
        // rewrite in place under the lock we hold, as the only way left.
        bool done = lseek(fd, 0, SEEK_SET) == 0 && write_full(fd, text, len) && ftruncate(fd, (off_t)len) == 0 &&
                    fsync(fd) == 0;
        memset(text, 0, len);
        free(text);
        if (!done) return false;
        file_size = len;
        struct stat st;
        if (fstat(fd, &st) == 0) remember(st);
        loaded_ = true;
        return true;
    }
    bool ok = nfd >= 0;
    struct stat old;
    // mkostemp makes a file that only its owner can use (mode 0600), so the permission bits of the
    // old file are carried over before the new one takes its name.
    if (ok && fstat(fd, &old) == 0) ok = fchmod(nfd, old.st_mode & 07777) == 0;
    // The order matters: the lock is held before the name points to the new file, so no other
    // process can get it in between, and the content is synced before the rename, so a crash does
    // not leave the name on an unfinished text.
    ok = ok && lock_whole(nfd) && write_full(nfd, text, len) && fsync(nfd) == 0 && rename(tmp.c_str(), path_) == 0;
    memset(text, 0, len);
    free(text);
    if (!ok) {
        // rename is the last step of the chain, so on failure the temporary name is still there
        // and has to be removed.
        if (nfd >= 0) {
            unlink(tmp.c_str());
            ::close(nfd);
        }
        return false;
    }
    // Make the rename durable, then drop the old file (and its lock). A
    // rename whose directory cannot be synced may not survive a crash: the
    // write is reported failed, though the name holds the new text now, so
    // the object follows the new file all the same.
    std::string dir(path_);
    size_t slash = dir.rfind('/');
    // A path without a slash lies in the current directory, and /a.ini gives / instead of an empty
    // name.
    dir = slash == std::string::npos ? "." : dir.substr(0, slash ? slash : 1);
    int dfd = retry_open(dir.c_str(), O_RDONLY | O_DIRECTORY, 0);
    const bool durable = dfd >= 0 && fsync(dfd) == 0;
    if (dfd >= 0) ::close(dfd);
    ::close(fd);
    // The object goes on with the new file, whose lock it has held since before the rename, so the
    // update lock has no gap.
    fd = nfd;
    open_flags = O_RDWR;
    file_size = len;
    struct stat st;
    if (fstat(fd, &st) == 0) remember(st);  // our own write is no change
    loaded_ = true;
    return durable;
}

bool c_cfg_inifile_base::put_section(const c_cfg_section *section) {
    lock();
    if (fd < 0 || !writable_ || !section) {
        unlock();
        return false;
    }
    // The section stays with the caller. Copying it before the old one is removed keeps the list
    // unchanged when memory runs out.
    c_cfg_section *copy = section->copy();
    if (!copy) {
        unlock();
        return false;
    }
    c_cfg_section *prev = nullptr;
    for (c_cfg_section *s = first_; s;) {
        c_cfg_section *next = s->next;
        // There is no break after a match: repeated sections of this name all go, and the copy at
        // the end takes their place.
        if (!strcasecmp(s->name(), section->name())) {
            if (prev)
                prev->next = next;
            else
                first_ = next;
            if (last_ == s) last_ = prev;
            --count_;
            delete s;
        } else {
            prev = s;
        }
        s = next;
    }
    add_section(copy);
    bool ok = write_all();
    unlock();
    return ok;
}

bool c_cfg_inifile_base::delete_section(const char *name) {
    lock();
    if (fd < 0 || !writable_) {
        unlock();
        return false;
    }
    bool found = false;
    c_cfg_section *prev = nullptr;
    for (c_cfg_section *s = first_; s;) {
        c_cfg_section *next = s->next;
        if (!strcasecmp(s->name(), name ? name : "")) {
            if (prev)
                prev->next = next;
            else
                first_ = next;
            if (last_ == s) last_ = prev;
            --count_;
            delete s;
            found = true;
        } else {
            prev = s;
        }
        s = next;
    }
    // An unknown name returns false without writing the file.
    bool ok = found && write_all();
    unlock();
    return ok;
}

// Inside the class the plain name close means this method, so the system call needs the :: prefix.
// The sections stay loaded after closing.
void c_cfg_inifile_base::close() {
    lock();
    if (fd >= 0) {
        if (writable_) {
            lseek(fd, 0, SEEK_SET);
            if (ftruncate(fd, (off_t)file_size) != 0) { /* the size is already exact */
            }
        }
        ::close(fd);  // ends the lockf lock
        fd = -1;
    }
    writable_ = false;
    unlock();
}

// ---- the ODBC ini object ----

c_odbc_inifile::c_odbc_inifile(const char *path)
    : c_cfg_inifile(path, true, 0, true, 2, nullptr), mutex_(new std::recursive_mutex) {}

c_odbc_inifile::~c_odbc_inifile() { delete static_cast<std::recursive_mutex *>(mutex_); }

void c_odbc_inifile::lock() { static_cast<std::recursive_mutex *>(mutex_)->lock(); }
void c_odbc_inifile::unlock() { static_cast<std::recursive_mutex *>(mutex_)->unlock(); }

namespace {
std::mutex g_odbc_mutex;  // guards the shared object's replacement and use
c_odbc_inifile *g_odbc = nullptr;
char *g_odbc_path = nullptr;

// Closes and forgets the open ODBC ini file; the mutex is held.
void odbc_drop_locked() {
    if (g_odbc) {
        g_odbc->close();
        delete g_odbc;
        g_odbc = nullptr;
    }
    free(g_odbc_path);
    g_odbc_path = nullptr;
}

int odbc_open_locked(const char *path) {
    // The same path keeps the open object and its cached sections; get_section picks up changes in
    // the file by itself.
    if (g_odbc && g_odbc_path && !strcmp(g_odbc_path, path)) return 0;
    // The old object goes before the new one is opened, so after a failure none is open and the
    // next call tries again.
    odbc_drop_locked();
    c_odbc_inifile *f = new (std::nothrow) c_odbc_inifile(path);
    if (!f || !f->open_for_read()) {
        delete f;
        return 9;
    }
    g_odbc_path = cfg_strdup(path);
    if (!g_odbc_path) {
        delete f;
        return 9;
    }
    // Set last, so that g_odbc is non-null only together with a stored path.
    g_odbc = f;
    return 0;
}
}  // namespace

int odbc_ini_open(const char *path) {
    std::lock_guard<std::mutex> guard(g_odbc_mutex);
    return odbc_open_locked(path ? path : "");
}

void odbc_ini_release() {
    std::lock_guard<std::mutex> guard(g_odbc_mutex);
    odbc_drop_locked();
}

// Sets code to 0 on success, 9 when the file cannot be opened and 10 when no section came back.
// The result is a copy, so the caller can use it after the mutex is released, and must delete it.
c_cfg_section *odbc_ini_section(const char *path, const char *name, int *code) {
    std::lock_guard<std::mutex> guard(g_odbc_mutex);
    if (odbc_open_locked(path ? path : "")) {
        *code = 9;
        return nullptr;
    }
    c_cfg_section *s = g_odbc->get_section(name);
    *code = s ? 0 : 10;
    return s;
}

void odbc_driver_of(const char *name, char *buffer, size_t size) {
    if (!buffer || !size) return;
    buffer[0] = 0;
    char path[INST_PATH_MAX];
    // With must_exist set, only a readable file is accepted. On failure here or below, buffer
    // keeps the empty text set above.
    if (!odbc_ini_locate(".odbc.ini", path, sizeof path, true)) return;
    int code;
    c_cfg_section *s = odbc_ini_section(path, name, &code);
    if (!s) return;
    cfg_copy_cut(buffer, size, s->get_value("Driver"));
    delete s;
}

namespace {

bool put_path(char *buffer, size_t size, const std::string &p, size_t *n) {
    // The terminating zero must fit as well. A path that is too long is refused, not cut, and the
    // search goes on with the next place.
    if (p.size() + 1 > size) return false;
    memcpy(buffer, p.c_str(), p.size() + 1);
    *n = p.size();
    return true;
}

// access checks with the real user id, not the effective one.
bool readable(const std::string &p) { return access(p.c_str(), R_OK) == 0; }

std::string passwd_home() {
    struct passwd pw, *res = nullptr;
    char buf[4096];
    // pw_dir points into buf, so it is copied into a string before buf goes out of scope.
    // getpwuid_r also returns 0 when the user has no entry; res is null then.
    if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &res) == 0 && res && res->pw_dir) return res->pw_dir;
    return std::string();
}

}  // namespace

size_t odbc_ini_locate(const char *name, char *buffer, size_t size, bool must_exist) {
    if (!buffer || !size) return 0;
    buffer[0] = 0;
    if (!name) return 0;
    size_t n = 0;
    // These two variables hold the path of the file itself, while ODBCHOME and HOME below hold
    // directories to which name is added. Without must_exist, the first place that is set and fits
    // the buffer wins, whether or not a file is there.
    for (const char *var : {"ODBCINI", "ODBC_INI"}) {
        const char *v = getenv(var);
        if (v && *v && (!must_exist || readable(v)) && put_path(buffer, size, v, &n)) return n;
    }
    if (const char *h = getenv("ODBCHOME")) {
        std::string p = std::string(h) + "/" + name;
        if ((!must_exist || readable(p)) && put_path(buffer, size, p, &n)) return n;
    }
    if (const char *h = getenv("HOME")) {
        std::string p = std::string(h) + "/" + name;
        if ((!must_exist || readable(p)) && put_path(buffer, size, p, &n)) return n;
    }
    std::string ph = passwd_home();
    if (!ph.empty()) {
        std::string p = ph + "/" + name;
        if ((!must_exist || readable(p)) && put_path(buffer, size, p, &n)) return n;
    }
    // The current directory and PATH are searched only for a file that exists; they are no place
    // to propose for a new one.
    if (!must_exist) return 0;
    std::string here = name;
    // A name that starts with a dot, such as .odbc.ini, stays relative, and the path returned for
    // it is relative too.
    if (name[0] != '/' && name[0] != '.') {
        char cwd[INST_PATH_MAX];
        if (getcwd(cwd, sizeof cwd)) here = std::string(cwd) + "/" + name;
    }
    if (readable(here) && put_path(buffer, size, here, &n)) return n;
    if (const char *path = getenv("PATH")) {
        std::string all(path);
        size_t start = 0;
        // start may equal the size when PATH ends in a colon; substr then gives an empty text,
        // which is skipped like other empty parts. From /a::"/b" the directories /a and /b are
        // tried.
        while (start <= all.size()) {
            size_t colon = all.find(':', start);
            std::string dir = all.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
            std::string clean;
            for (char c : dir)
                if (c != '"') clean += c;
            if (!clean.empty()) {
                std::string p = clean + "/" + name;
                if (readable(p) && put_path(buffer, size, p, &n)) return n;
            }
            if (colon == std::string::npos) break;
            start = colon + 1;
        }
    }
    return 0;
}

size_t odbc_ini_default(const char *name, char *buffer, size_t size) {
    // Without must_exist this can name a file that does not exist yet; 0 remains when none of the
    // variables nor the password entry gives a path that fits.
    return odbc_ini_locate(name, buffer, size, false);
}
