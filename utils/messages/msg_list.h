// Message lists: the most recent lines the server printed, kept as a ring of
// entries with their time and kind, optionally appended line by line to a
// log file that is archived when it reaches its size limit.
// Contract: the ring keeps the entry being filled and at most N - 1 finished
// lines; every change of the ring or the file happens between lock() and
// unlock(); a log file that cannot be opened or written leaves the lines in
// memory only. DBMsgList locks with a pooled mutex while the server starts
// and with the task system's light lock after release_startup_hold().
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "engine/values/timestamp.h"
#include "tasks/os_mutex.h"
#include "utils/tasking/light_lock.h"

enum : uint8_t { MSG_TYPE_EMPTY = 6 };

struct MsgListEntry {
    char *text;
    uint32_t length;
    a_timestamp time;  // when the first piece came; zero while empty
    uint8_t type;      // 0-5 used, 6 empty
};

class MsgList {
public:
    MsgList();
    virtual ~MsgList();
    virtual void lock() {}
    virtual void unlock() {}

    uint32_t entry_count = 0;
    MsgListEntry *entries = nullptr;
    char *log_path = nullptr;
    int log_fd = -1;
    uint32_t oldest = 0;
    uint32_t current = 0;
    uint32_t lines_total = 0;
    int suspended = 1;
    int prefix_lines = 1;
    char *time_picture = nullptr;
    uint64_t max_log_size = 0;  // 0: no limit
    int truncate_on_open = 0;
    int archive_dated = 1;
};

class DBMsgList : public MsgList {
public:
    DBMsgList();
    ~DBMsgList() override;
    void lock() override;
    void unlock() override;
    void release_startup_hold();

    LightLock light_lock = 0;
    int startup_hold = 1;
    SafeMutex mutex = nullptr;
};

int msg_list_setup(MsgList *list, uint32_t n, const char *log_path, const char *time_picture);
int msg_list_open_log(MsgList *list, const char *path);
void msg_list_close_log(MsgList *list);  // caller holds the lock
void msg_list_close(MsgList *list);
void msg_list_log_path(MsgList *list, char *buffer, size_t size);
void msg_list_set_picture_if_empty(MsgList *list, const char *picture);
void msg_list_free(MsgList *list);
// Adds text of the type; with complete set a trailing piece finishes a line.
int msg_list_add_text(MsgList *list, int type, const char *text, int complete);
const MsgListEntry *msg_list_get(MsgList *list, uint32_t i);
const MsgListEntry *msg_list_get_by_line(MsgList *list, uint32_t n);
int msg_list_line(MsgList *list, uint32_t n, char *buffer, size_t size, a_timestamp *time_out);
size_t msg_list_format_time(MsgList *list, const a_timestamp &time, char *buffer, size_t size);

// Formats a timestamp with a date/time picture: YYYY, YY, MM (month; minutes
// right after an hour), NN (minutes), DD, HH, SS, letters of any case; other
// characters are copied. At most size - 1 bytes; returns the length.
size_t msg_format_picture(const char *picture, const a_timestamp &time, char *buffer, size_t size);
