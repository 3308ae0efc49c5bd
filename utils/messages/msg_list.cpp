// Message lists: the ring of recent lines and its size-limited log file.
// Invariants: `current` is the entry being filled; entries from `oldest` up
// to `current` (cyclically) are finished lines; an empty entry has type 6,
// no text and time zero. The log file is written only when `suspended` is 0.
#include "utils/messages/msg_list.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>

#include "engine/values/datetime.h"
#include "utils/containers/mem_alloc.h"
#include "utils/unix/log_rotate.h"
#include "utils/unix/os_wrappers.h"

namespace {

const char kDefaultPicture[] = "MM/DD HH:MM:SS. ";
// Indexed by entry type 0 to 5. Each text is exactly three characters, which write_entry relies on
// when it copies 3 bytes.
const char kTypePrefix[6][4] = {"I. ", "W. ", "E. ", "i. ", "w. ", "e. "};

// Frees the old text, so the text pointer must be valid or null on entry; an uninitialised entry
// needs it set to null first.
void entry_clear(MsgListEntry *e) {
    mem_free(e->text);
    e->text = nullptr;
    e->length = 0;
    e->time = a_timestamp{0, 0};
    e->type = MSG_TYPE_EMPTY;
}

int open_log_fd(MsgList *list, const char *path, bool truncate) {
    int flags = O_WRONLY | O_CREAT | O_APPEND | (truncate ? O_TRUNC : 0);
    return os_open_locked(path, flags, OS_SHARE_READ, 0644);
}

// The descriptor is closed before the file is renamed and a new one opened under the same path.
// Opening without truncation keeps the old lines should the rename have failed. If the reopening
// fails, log_fd stays -1 and write_entry tries again with the next line.
void archive_log(MsgList *list) {
    os_close(list->log_fd);
    list->log_fd = -1;
    if (list->archive_dated)
        log_rename_dated(list->log_path, "slg");
    else
        log_rotate(list->log_path, -1);
    list->log_fd = open_log_fd(list, list->log_path, false);
}

void write_entry(MsgList *list, const MsgListEntry *e) {
    if (list->suspended || !list->log_path) return;
    if (list->log_fd < 0) {
        list->log_fd = open_log_fd(list, list->log_path, false);
        if (list->log_fd < 0) return;
    }
    // One write per line, so that a line is never torn by another writer.
    uint32_t size = 3 + 40 + e->length + 1;
    char *line = static_cast<char *>(mem_alloc(size));
    uint32_t n = 0;
    if (list->prefix_lines) {
        memcpy(line, kTypePrefix[e->type < 6 ? e->type : 0], 3);
        n = 3;
        n += uint32_t(msg_list_format_time(list, e->time, line + n, 40));
    }
    if (e->length) memcpy(line + n, e->text, e->length);
    n += e->length;
    line[n++] = '\n';
    (void)os_write_full(list->log_fd, line, n);
    mem_free(line);
    // Checked after the write, so a file can pass the limit by part of its last line, and a line
    // is never split over two files.
    if (list->max_log_size) {
        int64_t pos = os_lseek(list->log_fd, 0, SEEK_END);
        if (pos >= 0 && uint64_t(pos) >= list->max_log_size) archive_log(list);
    }
}

// Logs the entry before moving on, then clears the next slot, which drops the oldest line once the
// ring is full. With 4 entries the fourth finished line brings current back to 0, equal to oldest,
// so oldest moves to 1 and 3 finished lines remain.
void finish_current(MsgList *list) {
    write_entry(list, &list->entries[list->current]);
    ++list->lines_total;
    list->current = (list->current + 1) % list->entry_count;
    entry_clear(&list->entries[list->current]);
    if (list->current == list->oldest) list->oldest = (list->oldest + 1) % list->entry_count;
}

void append_piece(MsgList *list, int type, const char *piece, size_t length) {
    MsgListEntry *e = &list->entries[list->current];
    // Only the first piece sets type and time; later pieces of the same line keep them, whatever
    // type they are added with. This happens even for an empty piece, so a blank line counts as a
    // used entry with null text.
    if (e->type == MSG_TYPE_EMPTY) {
        e->type = uint8_t(type);
        dt_now_timestamp(&e->time);
    }
    if (length == 0) return;
    char *grown = static_cast<char *>(mem_realloc(e->text, uint32_t(e->length + length + 1)));
    memcpy(grown + e->length, piece, length);
    e->length += uint32_t(length);
    grown[e->length] = '\0';
    e->text = grown;
}

// Copies from position n while leaving one byte free for the NUL, which the caller writes at the
// returned position.
size_t put(char *buffer, size_t size, size_t n, const char *text) {
    while (*text && n + 1 < size) buffer[n++] = *text++;
    return n;
}

}  // namespace

MsgList::MsgList() = default;

MsgList::~MsgList() { msg_list_free(this); }

DBMsgList::DBMsgList() { ut_safe_pthread_mutex_init(&mutex, nullptr); }

DBMsgList::~DBMsgList() {
    msg_list_free(this);
    ut_safe_pthread_mutex_destroy(&mutex);
}

// startup_hold is 1 while starting and 2 while the mutex is held by one thread. It is tested again
// under the mutex because release_startup_hold may have run during the wait; then the mutex is
// given back and the light lock used. It never rises again from 0.
void DBMsgList::lock() {
    if (startup_hold != 0) {
        pthread_mutex_lock(mutex);
        if (startup_hold != 0) {
            ++startup_hold;
            return;
        }
        pthread_mutex_unlock(mutex);
    }
    tsk_lock(&light_lock);
}

// A non-zero count means lock() took the mutex, as it raised the count there. The count is lowered
// before the mutex is released, so it changes only under the mutex.
void DBMsgList::unlock() {
    if (startup_hold == 0) {
        tsk_unlock(&light_lock);
        return;
    }
    --startup_hold;
    pthread_mutex_unlock(mutex);
}

void DBMsgList::release_startup_hold() {
    pthread_mutex_lock(mutex);
    if (startup_hold != 0) --startup_hold;
    pthread_mutex_unlock(mutex);
}

int msg_list_setup(MsgList *list, uint32_t n, const char *log_path, const char *time_picture) {
    if (n < 2) n = 2;  // one entry being filled and at least one finished line
    list->entry_count = n;
    list->entries = static_cast<MsgListEntry *>(mem_alloc(uint32_t(n * sizeof(MsgListEntry))));
    for (uint32_t i = 0; i < n; ++i) {
        // The allocated memory is not initialised, and entry_clear would otherwise free a random
        // pointer.
        list->entries[i].text = nullptr;
        entry_clear(&list->entries[i]);
    }
    list->oldest = list->current = 0;
    int rc = 1;
    // A log that fails to open makes the result 0, but the ring is set up all the same and usable.
    if (log_path) rc = msg_list_open_log(list, log_path);
    if (time_picture) {
        mem_free(list->time_picture);
        list->time_picture = mem_strdup(time_picture);
    }
    return rc;
}

int msg_list_open_log(MsgList *list, const char *path) {
    if (!path) return 0;
    list->lock();
    // The new file is opened before the old one is closed, so a failure leaves the current log in
    // use. Success also lifts the initial suspension of logging.
    int fd = open_log_fd(list, path, list->truncate_on_open != 0);
    if (fd >= 0) {
        msg_list_close_log(list);
        list->log_fd = fd;
        list->log_path = mem_strdup(path);
        list->suspended = 0;
    }
    list->unlock();
    return fd >= 0 ? 1 : 0;
}

void msg_list_close_log(MsgList *list) {
    if (list->log_fd >= 0) os_close(list->log_fd);
    list->log_fd = -1;
    mem_free(list->log_path);
    list->log_path = nullptr;
}

void msg_list_close(MsgList *list) {
    list->lock();
    msg_list_close_log(list);
    list->unlock();
}

void msg_list_log_path(MsgList *list, char *buffer, size_t size) {
    if (size == 0) return;
    list->lock();
    size_t n = list->log_path ? put(buffer, size, 0, list->log_path) : 0;
    buffer[n] = '\0';
    list->unlock();
}

void msg_list_set_picture_if_empty(MsgList *list, const char *picture) {
    if (!picture) return;
    list->lock();
    if (!list->time_picture || !list->time_picture[0]) {
        mem_free(list->time_picture);
        list->time_picture = mem_strdup(picture);
    }
    list->unlock();
}

// Takes no lock, so the list must no longer be shared. Pointers and counts are reset, which makes
// the second call harmless when ~MsgList follows ~DBMsgList.
void msg_list_free(MsgList *list) {
    msg_list_close_log(list);
    if (list->entries) {
        for (uint32_t i = 0; i < list->entry_count; ++i) mem_free(list->entries[i].text);
        mem_free(list->entries);
    }
    list->entries = nullptr;
    list->entry_count = 0;
    mem_free(list->time_picture);
    list->time_picture = nullptr;
}

// Each line break finishes a line; the rest stays open for the next call unless complete is set.
// "ab\r\ncd" with complete 0 finishes "ab" and leaves "cd" in the current entry, where a following
// "ef\n" makes it "cdef". Returns 0 for null or empty text or a list without entries.
int msg_list_add_text(MsgList *list, int type, const char *text, int complete) {
    if (!text || !*text) return 0;
    list->lock();
    if (!list->entries || list->entry_count == 0) {
        list->unlock();
        return 0;
    }
    if (type < 0 || type > 5) type = 0;
    const char *p = text;
    for (;;) {
        size_t len = strcspn(p, "\r\n");
        if (p[len] == '\0') {
            append_piece(list, type, p, len);
            if (complete && len > 0) finish_current(list);
            break;
        }
        append_piece(list, type, p, len);
        finish_current(list);
        p += len + ((p[len] == '\r' && p[len + 1] == '\n') ? 2 : 1);
        // Text ending in a line break stops here, leaving the new current entry empty instead of
        // stamping it with a type and time.
        if (*p == '\0') break;
    }
    list->unlock();
    return 1;
}

// Index 0 is the oldest finished line and i == kept the entry being filled. No lock is taken: the
// caller holds it for as long as it uses the entry, since a later line may clear it.
const MsgListEntry *msg_list_get(MsgList *list, uint32_t i) {
    uint32_t n = list->entry_count;
    if (n == 0) return nullptr;
    uint32_t kept = (list->current + n - list->oldest) % n;  // finished lines kept
    if (i > kept) return nullptr;
    const MsgListEntry *e = &list->entries[(list->oldest + i) % n];
    return e->type == MSG_TYPE_EMPTY ? nullptr : e;
}

const MsgListEntry *msg_list_get_by_line(MsgList *list, uint32_t line) {
    uint32_t n = list->entry_count;
    if (n == 0 || line > list->lines_total) return nullptr;
    uint32_t back = list->lines_total - line;  // 0 is the entry being filled
    uint32_t kept = (list->current + n - list->oldest) % n;
    if (back > kept) return nullptr;
    const MsgListEntry *e = &list->entries[(list->current + n - back) % n];
    return e->type == MSG_TYPE_EMPTY ? nullptr : e;
}

// Copies text and time under the lock, so the caller keeps no pointer into the ring. A text too
// long for the buffer is cut.
int msg_list_line(MsgList *list, uint32_t line, char *buffer, size_t size, a_timestamp *time_out) {
    list->lock();
    const MsgListEntry *e = msg_list_get_by_line(list, line);
    if (e) {
        if (buffer && size) {
            size_t n = e->text ? put(buffer, size, 0, e->text) : 0;
            buffer[n] = '\0';
        }
        if (time_out) *time_out = e->time;
    }
    list->unlock();
    return e ? 1 : 0;
}

size_t msg_list_format_time(MsgList *list, const a_timestamp &time, char *buffer, size_t size) {
    const char *picture = list->time_picture && list->time_picture[0] ? list->time_picture : kDefaultPicture;
    return msg_format_picture(picture, time, buffer, size);
}

size_t msg_format_picture(const char *picture, const a_timestamp &time, char *buffer, size_t size) {
    if (size == 0) return 0;
    a_datetime_parts parts;
    dt_timestamp_to_parts(time, &parts);
    size_t n = 0;
    bool after_hour = false;
    char digits[8];
    for (const char *p = picture; *p && n + 1 < size;) {
        auto is = [p](const char *tok) { return strncasecmp(p, tok, strlen(tok)) == 0; };
        int value = -1, width = 2, advance = 2;
        // Tested before YY, which would otherwise match the first half of YYYY and print the year
        // as two pairs.
        if (is("YYYY")) {
            value = parts.year, width = 4, advance = 4;
        } else if (is("YY")) {
            value = parts.year % 100;
        } else if (is("MM")) {
            // An hour makes the next MM mean minutes, and using it resets that: "MM/DD HH:MM:SS"
            // on 7 March at 9:05:02 gives "03/07 09:05:02". The month in parts counts from 0.
            value = after_hour ? parts.minute : parts.month + 1;
            after_hour = false;
        } else if (is("NN")) {
            value = parts.minute;
        } else if (is("DD")) {
            value = parts.day;
        } else if (is("HH")) {
            value = parts.hour;
            after_hour = true;
        } else if (is("SS")) {
            value = parts.second;
        }
        // No token matched, so one character is copied as it is.
        if (value < 0) {
            buffer[n++] = *p++;
            continue;
        }
        snprintf(digits, sizeof digits, "%0*d", width, value);
        n = put(buffer, size, n, digits);
        p += advance;
    }
    buffer[n] = '\0';
    return n;
}
