// Output channels and the router. The router converts a text once per
// distinct channel character set (under its mutex: converters keep state)
// and then writes the channels of that set outside the mutex.
#include "utils/streams/output_router.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <new>

#include "utils/containers/mem_alloc.h"
#include "utils/locale/charset_tables.h"
#include "utils/locale/converters.h"
#include "utils/messages/msg_catalog.h"
#include "utils/messages/msg_list.h"
#include "utils/unix/os_wrappers.h"

namespace {

// Atomic because one thread may change the mode while another is testing it for a message box.
std::atomic<uint32_t> g_output_mode{0};

// Adds a newline only when the text lacks one, so "ab" and "ab\n" print the same line and an empty
// text prints a blank one. Write results are dropped because output is best effort.
void write_line(int fd, const char *text, size_t n) {
    if (n) (void)os_write_full(fd, text, n);
    if (n == 0 || text[n - 1] != '\n') (void)os_write_full(fd, "\n", 1);
}

// A catalog converter over a converter holder.
class CatalogConverter final : public MsgConverter {
public:
    explicit CatalogConverter(CharsetContext *ctx) : ctx_(ctx) {}
    void select(const CharsetDef *from, const CharsetDef *to) override {
        // A null set on either side, or the same definition on both, means the bytes need no
        // change. holder_ is then left uninitialized, so convert is meaningful only while
        // is_identity returns false.
        identity_ = !from || !to || from == to;
        if (!identity_) holder_.Init(ctx_, to, from);
    }
    bool is_identity() const override { return identity_; }
    size_t convert(const char *in, size_t n, char *out, size_t out_size) override {
        size_t len = 0;
        holder_.ConvertBuffer(reinterpret_cast<uint8_t *>(out), out_size, &len, reinterpret_cast<const uint8_t *>(in),
                              n);
        return len;
    }

private:
    CharsetContext *ctx_;
    CSConverter holder_;
    bool identity_ = true;
};

}  // namespace

uint32_t output_mode() { return g_output_mode.load(); }
void output_mode_set(uint32_t mode) { g_output_mode.store(mode); }

// ---- OutputChannel_list ----------------------------------------------------

OutputChannel_list::~OutputChannel_list() {
    while (sets_) {
        SetNode *n = sets_;
        sets_ = n->next;
        mem_free(n);
    }
    // The channels are not deleted: they belong to whoever added them.
    while (c_utils_link *l = c_utils_list_base::first()) l->unlink();
}

void OutputChannel_list::Add(OutputChannel *channel) {
    if (!channel) return;
    append(channel);
    // Sets are compared by pointer, and walking to the tail keeps them in order of first use.
    // Channels with sets A, B, A leave the nodes A, B and a count of 2.
    SetNode **tail = &sets_;
    for (; *tail; tail = &(*tail)->next)
        if ((*tail)->charset == channel->charset) return;
    SetNode *n = static_cast<SetNode *>(mem_alloc(sizeof(SetNode)));
    n->next = nullptr;
    n->charset = channel->charset;
    *tail = n;
    ++set_count_;
}

void OutputChannel_list::Remove(OutputChannel *channel) {
    if (!channel) return;
    channel->unlink();
    // The set's node must stay while another channel still uses it. The channel is unlinked before
    // this search, or it would find itself and the node would never go.
    for (OutputChannel *c = first(); c; c = after(c))
        if (c->charset == channel->charset) return;
    // pp points at the link leading to the node, so the head is removed in the same way as a later
    // node.
    for (SetNode **pp = &sets_; *pp; pp = &(*pp)->next) {
        if ((*pp)->charset == channel->charset) {
            SetNode *gone = *pp;
            *pp = gone->next;
            mem_free(gone);
            --set_count_;
            return;
        }
    }
}

int OutputChannel_list::Charsets(const CharsetDef ***array) const {
    *array = nullptr;
    if (set_count_ == 0) return 0;
    // set_count_ equals the number of nodes, so the loop below fills the array exactly. An entry
    // may be null when a channel has no character set.
    const CharsetDef **a = static_cast<const CharsetDef **>(mem_alloc(uint32_t(set_count_ * sizeof(void *))));
    int i = 0;
    for (SetNode *n = sets_; n; n = n->next) a[i++] = n->charset;
    *array = a;
    return i;
}

// A channel is itself the list link, so it cannot sit in two lists at once. The subset therefore
// holds clones, which must be freed with the list through DeleteWithChannels.
OutputChannel_list *OutputChannel_list::SubsetFor(const CharsetDef *charset) const {
    OutputChannel_list *sub = new OutputChannel_list();
    for (OutputChannel *c = first(); c; c = after(c))
        if (c->charset == charset) sub->Add(c->Clone());
    return sub;
}

void OutputChannel_list::WriteAll(int level, const char *text, const char *extra) {
    for (OutputChannel *c = first(); c; c = after(c)) c->Write(level, text, extra);
}

// Unlike the destructor, which only unlinks the channels, this deletes them. The list is left
// empty and can be filled again.
void OutputChannel_list::Destroy() {
    while (OutputChannel *c = first()) delete c;  // the link's destructor unlinks it
    while (sets_) {
        SetNode *n = sets_;
        sets_ = n->next;
        mem_free(n);
    }
    set_count_ = 0;
}

void OutputChannel_list::DeleteWithChannels(OutputChannel_list *list) {
    if (!list) return;
    // Destroy must come first: the destructor alone would unlink the channels and leak them.
    list->Destroy();
    delete list;
}

// ---- ConsoleOutput ---------------------------------------------------------

ConsoleOutput::ConsoleOutput(const CharsetDef *cs, int out, int err, bool syslog, const char *name)
    : OutputChannel(cs), out_fd(out), err_fd(err), syslog_on(syslog) {
    // A null name becomes an empty one, and a long name is cut to 63 characters.
    snprintf(server_name, sizeof server_name, "%s", name ? name : "");
}

// The clone uses the same descriptor numbers; neither object closes them.
OutputChannel *ConsoleOutput::Clone() { return new ConsoleOutput(charset, out_fd, err_fd, syslog_on, server_name); }

void ConsoleOutput::Write(int level, const char *text, const char *extra) {
    if (!text) return;
    size_t len = strlen(text);
    switch (level) {
    case OUT_LEVEL_NOTICE:
        // The text goes in as an argument, so a percent sign in it is not taken as a format.
        if (syslog_on) syslog(LOG_NOTICE, "%s", text);
        write_line(out_fd, text, len);
        break;
    case OUT_LEVEL_ERROR:
        if (syslog_on) syslog(LOG_ERR, "%s", text);
        write_line(err_fd, text, len);
        break;
    case 3:
    case 4:
    case 5: {
        char ident[96];
        // The fixed part takes 20 characters and the name at most 63, so with the terminator 84 of
        // the 96 bytes are used. openlog may keep the pointer, so ident must stay alive until
        // closelog.
        snprintf(ident, sizeof ident, "ORVANE 10.0 Admin (%s)", server_name);
        openlog(ident, LOG_PID, LOG_USER);
        syslog(LOG_ERR, "%s", text);
        closelog();
        break;
    }
    case OUT_LEVEL_INFO: {
        // Lines of at most 126 characters; '\r' is dropped.
        char line[127];
        size_t n = 0;
        for (const char *p = text;; ++p) {
            if (*p == '\r') continue;
            // A line ends at a newline, at the end of the text or when full: 130 characters
            // without a newline print as 126 and 4. The test below prints blank lines inside the
            // text but nothing extra after a final newline.
            if (*p == '\n' || *p == '\0' || n == 126) {
                if (n || *p == '\n') {
                    line[n] = '\0';
                    if (syslog_on) syslog(LOG_INFO, "%s", line);
                    write_line(out_fd, line, n);
                }
                n = 0;
                if (*p == '\0') break;
                if (*p == '\n') continue;
            }
            // After a full line, the character that did not fit arrives here and starts the next
            // one.
            line[n++] = *p;
        }
        break;
    }
    case OUT_LEVEL_BOX:
        if (output_mode() & OUT_MODE_QUIET_BOX) break;
        if (extra && *extra) {
            write_line(err_fd, extra, strlen(extra));
        }
        write_line(err_fd, text, len);
        break;
    default:
        break;
    }
}

// ---- MsgListOutput ---------------------------------------------------------

int MsgListOutput::TypeForLevel(int level) {
    switch (level) {
    case OUT_LEVEL_NOTICE:
    case OUT_LEVEL_INFO:
        return 0;
    case OUT_LEVEL_ERROR:
    case OUT_LEVEL_BOX:
        return 2;
    default:
        // Levels 1, 3, 4 and 5 are their own entry type; a level such as 6 or -1 falls back to 0.
        return level >= 0 && level <= 5 ? level : 0;
    }
}

void MsgListOutput::Write(int level, const char *text, const char *extra) {
    (void)extra;
    // The box title in extra is not recorded; only the text becomes an entry.
    if (list && text) msg_list_add_text(list, TypeForLevel(level), text, 1);
}

// ---- OutputRouter ----------------------------------------------------------

struct OutputRouter::PerSet {
    const CharsetDef *charset;
    CSConverter converter;
    CatalogConverter *catalog_converter;
    msg_catalog catalog;
    // Clones owned by this entry, so writing does not walk the router's source list.
    OutputChannel_list *channels;
    bool identity;
};

// The file count is clamped to the capacity of files_: 6 becomes 4 and -1 becomes 0. Without
// prepare_now, the first Write or WriteMessage does the preparation.
OutputRouter::OutputRouter(OutputChannel_list *list, const CharsetDef *source, CharsetContext *context, int file_count,
                           UTResFile *const *files, bool prepare_now)
    : source_(source),
      context_(context),
      list_(list),
      file_count_(file_count < 0   ? 0
                  : file_count > 4 ? 4
                                   : file_count) {
    pthread_mutex_init(&mutex_, nullptr);
    for (int i = 0; i < file_count_; ++i) files_[i] = files[i];
    if (prepare_now) Prepare();
}

OutputRouter::~OutputRouter() {
    Release();
    pthread_mutex_destroy(&mutex_);
}

void OutputRouter::Release() {
    for (int i = 0; i < count_; ++i) {
        PerSet &s = sets_[i];
        s.converter.Close();
        // The catalog was given a pointer to catalog_converter, so it is destroyed before the
        // converter is deleted.
        msg_catalog_destroy(&s.catalog);
        delete s.catalog_converter;
        OutputChannel_list::DeleteWithChannels(s.channels);
        // The entries were built by placement new in raw memory, so each destructor is called by
        // hand before the block is freed.
        s.~PerSet();
    }
    mem_free(sets_);
    sets_ = nullptr;
    count_ = 0;
    prepared_ = false;
}

// Takes a snapshot of the list: channels added or removed later have no effect on output until the
// next Prepare, or until Release makes the next write prepare again.
void OutputRouter::Prepare() {
    Release();
    const CharsetDef **sets = nullptr;
    int n = list_ ? list_->Charsets(&sets) : 0;
    if (n > 0) {
        sets_ = static_cast<PerSet *>(mem_alloc(uint32_t(n * sizeof(PerSet))));
        for (int i = 0; i < n; ++i) {
            PerSet *s = new (&sets_[i]) PerSet();
            s->charset = sets[i];
            s->identity = !sets[i] || !source_ || sets[i] == source_;
            if (!s->identity) s->converter.Init(context_, sets[i], source_);
            s->catalog_converter = new CatalogConverter(context_);
            msg_catalog_init(&s->catalog, context_, s->catalog_converter);
            s->catalog.output_charset = sets[i];
            msg_catalog_set_files(&s->catalog, files_, file_count_);
            msg_catalog_update_converter(&s->catalog);
            s->channels = list_->SubsetFor(sets[i]);
        }
    }
    mem_free(sets);
    // With no channels this is 0 and the router still counts as prepared, so writes return without
    // output.
    count_ = n;
    // Stored last, with release order, so a thread that sees true without the mutex also sees the
    // finished sets.
    __atomic_store_n(&prepared_, true, __ATOMIC_RELEASE);
}

// Threads that print at once share one lazy preparation: the first prepares
// under the mutex, the others wait for it and then see every set it made.
void OutputRouter::EnsurePrepared() {
    if (__atomic_load_n(&prepared_, __ATOMIC_ACQUIRE)) return;
    pthread_mutex_lock(&mutex_);
    // Checked again because another thread may have prepared while this one waited for the mutex.
    if (!prepared_) Prepare();
    pthread_mutex_unlock(&mutex_);
}

void OutputRouter::Write(int level, const char *text, uint32_t message_id) {
    EnsurePrepared();
    if (count_ == 0 || !text) return;
    size_t length = strlen(text);
    size_t size = 0;
    for (int i = 0; i < count_; ++i) {
        const CharsetDef *cs = sets_[i].charset;
        size_t min_c = cs ? cs->min_bytes : 1, max_c = cs ? cs->max_bytes : 1;
        // One buffer serves all sets, so the largest need wins. For 10 bytes of text and a set of
        // 2-byte characters this is 2 + 10 * 4 = 42.
        size_t need = min_c + length * (max_c < 4 ? 4 : max_c);  // UTF-8 targets take up to 4 per byte
        if (need > size) size = need;
    }
    char *converted = nullptr;
    char *extra = nullptr;
    for (int i = 0; i < count_; ++i) {
        PerSet &s = sets_[i];
        const char *out = text;
        if (!s.identity) {
            if (!converted) converted = static_cast<char *>(mem_alloc(uint32_t(size + 2)));
            size_t terminator = s.charset && s.charset->min_bytes > 1 ? 2 : 1;
            size_t len = 0;
            pthread_mutex_lock(&mutex_);
            // The capacity leaves out the terminator: with size 42 the buffer has 44 bytes, and a
            // two-byte set may fill 42 before its two zero bytes.
            s.converter.ConvertBuffer(reinterpret_cast<uint8_t *>(converted), size + 2 - terminator, &len,
                                      reinterpret_cast<const uint8_t *>(text), length);
            ++conversions_;
            pthread_mutex_unlock(&mutex_);
            converted[len] = '\0';
            if (terminator == 2) converted[len + 1] = '\0';
            out = converted;
        }
        const char *title = nullptr;
        if (level == OUT_LEVEL_BOX) {
            if (!extra) extra = static_cast<char *>(mem_alloc(256));
            // Starts as an empty string, which the console treats as no title, in case formatting
            // writes nothing.
            extra[0] = '\0';
            msg_format(&s.catalog, message_id, extra, 256);
            title = extra;
        }
        // The converted buffer is reused for the next set, so every channel of this set must be
        // written before the loop goes on.
        s.channels->WriteAll(level, out, title);
    }
    mem_free(converted);
    mem_free(extra);
}

// Formats the message from each set's own catalog instead of converting one text, so conversions_
// does not change. No title is passed, even for a box.
void OutputRouter::WriteMessage(int level, uint32_t message_id, ...) {
    EnsurePrepared();
    char text[256];
    for (int i = 0; i < count_; ++i) {
        va_list args;
        // Formatting uses up the argument list, so it is started afresh for each set.
        va_start(args, message_id);
        msg_vformat(&sets_[i].catalog, message_id, text, sizeof text, args);
        va_end(args);
        sets_[i].channels->WriteAll(level, text, nullptr);
    }
}
