// Ini files: cached sections of key=value entries read from a file, kept
// fresh when the file changes on disk, and rewritten whole on update.
// Updates between processes are excluded by a lockf lock held from
// open_for_update to close; a rewrite goes to a new file that replaces the
// old one by rename, so a crash at any point leaves the old or the new text,
// never a mix. Hidden (scrambled) files are read, never written.
// The process-wide ODBC ini object serves data-source lookups.
#pragma once
#include <cstddef>
#include <cstdint>

struct stat;

struct c_cfg_entry {
    char *key;
    char *value;
    c_cfg_entry *next;
};

// A section: its name and entries in file order. Owns its texts.
class c_cfg_section {
public:
    explicit c_cfg_section(const char *name);
    ~c_cfg_section();
    c_cfg_section(const c_cfg_section &) = delete;
    c_cfg_section &operator=(const c_cfg_section &) = delete;

    const char *name() const { return name_; }
    // First entry whose key equals key ignoring letter case, or null.
    c_cfg_entry *find_entry(const char *key) const;
    const char *get_value(const char *key) const;
    // Replaces the first such entry's value or appends an entry.
    bool set_value(const char *key, const char *value);
    bool append(const char *key, const char *value);  // keeps repeats
    c_cfg_section *copy() const;
    size_t text_size() const;  // name + 3 + per entry key + value + 2, plus 1
    char *keys_block() const;  // each key then NUL, then one more NUL; free()
    c_cfg_entry *first() const { return first_; }
    bool valid() const { return name_ != nullptr; }

    c_cfg_section *next = nullptr;  // link in a file's section list
private:
    char *name_;
    c_cfg_entry *first_ = nullptr;
    c_cfg_entry *last_ = nullptr;
};

struct c_cfg_name {
    char *text;
    c_cfg_name *next;
};

struct c_cfg_name_list {
    c_cfg_name *first = nullptr;
    c_cfg_name *last = nullptr;
    unsigned count = 0;
    ~c_cfg_name_list();
};

// The configuration interface.
class c_cfg {
public:
    virtual ~c_cfg() = default;
    virtual bool open_for_update() = 0;
    virtual bool open_for_read() = 0;
    virtual c_cfg_section *get_section(const char *name) = 0;
    virtual void free_section(c_cfg_section *section) = 0;
    virtual bool put_section(const c_cfg_section *section) = 0;
    virtual c_cfg_name_list *list_sections() = 0;
    virtual bool delete_section(const char *name) = 0;
    virtual void close() = 0;
    virtual const char *get_path() = 0;
};

// One open file and its whole-file read.
class c_cfg_fileops {
public:
    virtual ~c_cfg_fileops();
    virtual void encode_before_write(char *buffer, size_t length) {}
    virtual void decode_after_read(char *buffer, size_t length) {}
    // Reads the whole file from fd into a new NUL-terminated buffer (free()),
    // unscrambling a hidden file. Null when there is no content.
    char *read_whole(size_t *length);

    int fd = -1;
    int open_flags = 0;
    uint64_t file_size = 0;
    void *opaque = nullptr;
};

class c_cfg_inifile_base : public c_cfg, public c_cfg_fileops {
public:
    // kind 2 names the ODBC data-source file. search: locate a bare name.
    c_cfg_inifile_base(const char *path, bool no_user_dir, unsigned max_sections, bool search, int kind, void *opaque);
    ~c_cfg_inifile_base() override;

    bool open_for_update() override;
    bool open_for_read() override;
    bool open_truncated_for_update();
    bool open_existing_for_update();
    c_cfg_section *get_section(const char *name) override;
    void free_section(c_cfg_section *section) override { delete section; }
    bool put_section(const c_cfg_section *section) override;
    c_cfg_name_list *list_sections() override;
    bool delete_section(const char *name) override;
    void close() override;
    const char *get_path() override { return path_ ? path_ : ""; }
    unsigned section_count() const { return count_; }

    virtual void lock() {}
    virtual void unlock() {}

private:
    bool open_locked(int flags, bool take_lock);
    void reload_if_changed();
    void refresh();
    bool changed_since_load(const struct stat &st) const;
    void remember(const struct stat &st);
    void drop_sections();
    void parse_text(char *text);
    // Rewrites the file from the sections; false when it was not written,
    // or when the rename that puts it in place could not be made durable.
    bool write_all();
    void add_section(c_cfg_section *s);

    c_cfg_section *first_ = nullptr;
    c_cfg_section *last_ = nullptr;
    unsigned count_ = 0;
    char *path_ = nullptr;
    unsigned max_sections_ = 0;
    bool loaded_ = false;
    bool writable_ = false;
    // What the cache was read from: a change of any of these reloads it.
    int64_t mtime_sec_ = 0;
    long mtime_nsec_ = 0;
    uint64_t loaded_size_ = 0;
    uint64_t ino_ = 0;
    uint64_t dev_ = 0;
};

class c_cfg_inifile : public c_cfg_inifile_base {
public:
    using c_cfg_inifile_base::c_cfg_inifile_base;
};

// The ODBC ini object: its cache is shared by the threads of the process.
class c_odbc_inifile : public c_cfg_inifile {
public:
    c_odbc_inifile(const char *path);
    ~c_odbc_inifile() override;
    void lock() override;
    void unlock() override;

private:
    void *mutex_;
};

// Hidden files: true and the payload moved to the start of buffer (length
// updated) when buffer holds a well-formed hidden file; false when it is not
// hidden; *broken set when it is hidden but does not unscramble.
bool cfg_unhide(char *buffer, size_t *length, bool *broken);
// The byte-stream scrambler of hidden files, from its fixed start state (it
// is its own inverse).
void cfg_scramble(unsigned char *buffer, size_t length);

// The shared ODBC ini object. 0, or 9 when the file cannot be opened.
int odbc_ini_open(const char *path);
void odbc_ini_release();
// A copy of the data source's section (free with delete), or null with *code
// 9 (unreadable) or 10 (no such section). Serialised with odbc_ini_open.
c_cfg_section *odbc_ini_section(const char *path, const char *name, int *code);
void odbc_driver_of(const char *name, char *buffer, size_t size);
// Locating the ODBC ini file; returns the length (0: not found).
size_t odbc_ini_locate(const char *name, char *buffer, size_t size, bool must_exist);
size_t odbc_ini_default(const char *name, char *buffer, size_t size);
