// Output channels and the output router: everything the server prints for
// an operator goes to a list of channels (the console, the message list),
// each with its own character set. The router converts a text once per
// distinct channel character set and hands it, with its output level, to
// every channel of that set; each channel decides what a level means.
// Contract: output is best effort, nothing here reports an error; Write may
// be called by any thread; Prepare and Release only by the thread that
// changes the channel list while no other thread writes. Lock order: the
// router's mutex is held only around conversions, never while a channel
// writes, so a channel may take its own locks (the message list's).
#pragma once
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include "utils/containers/c_utils_list.h"

struct CharsetDef;
struct CharsetContext;
struct msg_catalog;
class CSConverter;
class UTResFile;
class DBMsgList;

// Output levels.
enum : int {
    OUT_LEVEL_NOTICE = 0,
    OUT_LEVEL_ERROR = 2,
    OUT_LEVEL_SYSLOG = 3,  // 3, 4 and 5
    OUT_LEVEL_INFO = 7,
    OUT_LEVEL_BOX = 8,
};

// Output-mode bits. Quiet: message boxes are not shown (the -qs switch).
enum : uint32_t { OUT_MODE_QUIET_BOX = 1 };
uint32_t output_mode();
void output_mode_set(uint32_t mode);

class OutputChannel : public c_utils_link {
public:
    explicit OutputChannel(const CharsetDef *cs) : charset(cs) {}
    virtual void Write(int level, const char *text, const char *extra) = 0;
    virtual OutputChannel *Clone() = 0;
    const CharsetDef *charset;  // not owned
};

class OutputChannel_list : public c_utils_typed_list<OutputChannel> {
public:
    OutputChannel_list() = default;
    ~OutputChannel_list() override;
    void Add(OutputChannel *channel);
    void Remove(OutputChannel *channel);
    // A new array (mem_free it) of the distinct sets in chain order.
    int Charsets(const CharsetDef ***array) const;
    // A new list with a clone of every channel of the given set.
    OutputChannel_list *SubsetFor(const CharsetDef *charset) const;
    void WriteAll(int level, const char *text, const char *extra);
    static void DeleteWithChannels(OutputChannel_list *list);
    void Destroy();
    int charset_count() const { return set_count_; }

private:
    struct SetNode {
        SetNode *next;
        const CharsetDef *charset;
    };
    SetNode *sets_ = nullptr;
    int set_count_ = 0;
};

// The console: notices and errors to standard output / standard error and,
// when system logging is on, to the system log; levels 3-5 always to the
// system log; information cut into lines of at most 126 characters; a
// message box shown as a titled block on standard error.
class ConsoleOutput : public OutputChannel {
public:
    ConsoleOutput(const CharsetDef *cs, int out_fd = 1, int err_fd = 2, bool syslog_on = false,
                  const char *server_name = nullptr);
    void Write(int level, const char *text, const char *extra) override;
    OutputChannel *Clone() override;

    int out_fd, err_fd;
    bool syslog_on;
    char server_name[64];
};

// The message-list channel: every level becomes an entry of the list.
class MsgListOutput : public OutputChannel {
public:
    MsgListOutput(const CharsetDef *cs, DBMsgList *list) : OutputChannel(cs), list(list) {}
    void Write(int level, const char *text, const char *extra) override;
    OutputChannel *Clone() override { return new MsgListOutput(charset, list); }
    // Entry type of an output level.
    static int TypeForLevel(int level);
    DBMsgList *list;
};

class OutputRouter {
public:
    OutputRouter(OutputChannel_list *list, const CharsetDef *source, CharsetContext *context, int file_count,
                 UTResFile *const *files, bool prepare_now);
    ~OutputRouter();
    OutputRouter(const OutputRouter &) = delete;
    OutputRouter &operator=(const OutputRouter &) = delete;

    void Prepare();
    void Release();
    void Write(int level, const char *text, uint32_t message_id);
    void WriteMessage(int level, uint32_t message_id, ...);
    int set_count() const { return count_; }
    // Conversions done since construction (tests).
    uint32_t conversions() const { return conversions_; }

private:
    struct PerSet;
    void EnsurePrepared();
    pthread_mutex_t mutex_;
    const CharsetDef *source_;
    bool prepared_ = false;
    int count_ = 0;
    PerSet *sets_ = nullptr;
    CharsetContext *context_;
    OutputChannel_list *list_;
    int file_count_;
    UTResFile *files_[4] = {};
    uint32_t conversions_ = 0;
};
