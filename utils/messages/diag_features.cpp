// The feature-usage collector: the counter tree, the counting calls, and
// the save that merges the old file's day and month values (shifted by the
// days and months since its date) with the new counts. The whole file is
// read and built in memory; it is small (a few hundred counters).
#include "utils/messages/diag_features.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "engine/crypto/hashes.h"
#include "engine/values/datetime.h"
#include "utils/config/os_env.h"
#include "utils/containers/mem_alloc.h"
#include "utils/messages/crash_info.h"
#include "utils/messages/inst_search.h"
#include "utils/tasking/cpu_topology.h"
#include "utils/unix/os_wrappers.h"

// Counts named events in a tree of nodes and folds the counts into a history file kept by day and
// month. A counting call checks its dotted name, finds or creates the nodes under the mutex, hands
// the caller a pointer to reuse, and increments atomically. A save parses the old file into the
// same tree through Reader, writes old and new values out together, then drops the old values
// again. Until diag_init has made the global collector, counting calls do nothing and saves return
// false.
struct diag_node {
    // Filled while a save parses the old file and released by drop_data before that save ends;
    // null between saves.
    uint32_t *data = nullptr;  // [day_n, month_n, day values..., month values...]
    // Siblings stay sorted by compare_segment, which lets child_of stop at the first larger name.
    diag_node *next = nullptr;
    diag_node *children = nullptr;
    uint32_t count = 0;
    // Set when the node is created; a later lookup with other flags leaves them as they are.
    uint8_t flags = 0;
    char *name = nullptr;
};

namespace {

enum : uint32_t { kMaxDays = 8, kMaxMonths = 24, kMaxName = 255, kMaxFileBytes = 4u << 20 };
const char kFileName[] = "ovdiags.xml";
const char kEngineVersion[] = "10.0.1.3715";

struct Collector {
    // Guards the tree's shape, the old values and the save state. Counts are also changed outside
    // it, through cached nodes.
    pthread_mutex_t mutex;
    diag_node root;
    // Serves as "now" for the save under way, and goes back to its earlier value when the write
    // fails.
    a_timestamp save_time{0, 0};
    a_timestamp stored_date{0, 0};
    uint32_t version = 1;
    int16_t days_elapsed = 0;
    int16_t months_elapsed = 0;
    char path[4097] = "";
    // Tells whether the data in the nodes may be used. A file that fails half-way through parsing
    // leaves values in some nodes, and this flag keeps them out of the output.
    bool old_valid = false;
    // Reserves the save while the mutex is released for opening the file, so that a second save
    // waits or gives up.
    bool in_progress = false;
    bool first_save = true;
};

Collector *g_collector = nullptr;
bool g_fake_now = false;
a_timestamp g_now;

struct Locked {
    explicit Locked(pthread_mutex_t *m) : m_(m) { pthread_mutex_lock(m_); }
    ~Locked() { pthread_mutex_unlock(m_); }
    pthread_mutex_t *m_;
};

a_timestamp now_time() {
    if (g_fake_now) return g_now;
    a_timestamp t;
    dt_now_timestamp(&t);
    return t;
}

// Walks siblings in a loop and recurses only into children, so the stack depth follows the depth
// of the names, not the number of counters.
void free_tree(diag_node *n) {
    while (n != nullptr) {
        diag_node *next = n->next;
        free_tree(n->children);
        mem_free(n->data);
        mem_free(n->name);
        delete n;
        n = next;
    }
}

bool name_char(char c) { return isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// The accepted characters need no escaping inside the quoted N attribute, so write_node can copy
// names as they are.
bool valid_segment(const char *s, size_t n) {
    if (n == 0 || n > kMaxName) return false;
    for (size_t i = 0; i < n; i++)
        if (!name_char(s[i])) return false;
    return true;
}

// Each part between dots must be a valid segment, so "a..b", ".a" and "a." fail on their empty
// part.
bool valid_name(const char *name) {
    if (name == nullptr) return false;
    const char *p = name;
    for (;;) {
        const char *dot = strchr(p, '.');
        size_t n = dot ? size_t(dot - p) : strlen(p);
        if (!valid_segment(p, n)) return false;
        if (!dot) return true;
        p = dot + 1;
    }
}

// Compares a segment with a node name, letter case ignored; a prefix sorts first.
int compare_segment(const char *s, size_t n, const char *name) {
    for (size_t i = 0; i < n; i++) {
        int a = tolower(static_cast<unsigned char>(s[i]));
        int b = tolower(static_cast<unsigned char>(name[i]));
        // The node name ended first, so it is a prefix of the segment and sorts before it: "ab"
        // against "a" gives 1. Returning here also keeps the loop from reading past the name's
        // terminator.
        if (b == 0) return 1;
        if (a != b) return a - b;
    }
    return name[n] == 0 ? 0 : -1;
}

// Under the mutex.
diag_node *child_of(diag_node *parent, const char *s, size_t n, uint8_t flags) {
    // Working on the link rather than the node makes insertion at the head, in the middle and at
    // the end the same step.
    diag_node **link = &parent->children;
    while (*link != nullptr) {
        int c = compare_segment(s, n, (*link)->name);
        // Letter case is ignored, so "Open" and "open" share one node, which keeps the spelling
        // that created it.
        if (c == 0) return *link;
        if (c < 0) break;
        link = &(*link)->next;
    }
    diag_node *node = new diag_node;
    node->name = mem_strndup(s, uint32_t(n));
    node->flags = flags;
    node->next = *link;
    // The node is linked last, when its name, flags and next are already set, so that whoever
    // reaches it finds it complete.
    __atomic_store_n(link, node, __ATOMIC_RELEASE);
    return node;
}

// Creates what is missing along the path, giving each new node the same flags. The caller holds
// the mutex and has already checked the name, since segments are not checked here.
diag_node *resolve(diag_node *start, const char *name, uint8_t flags) {
    diag_node *n = start;
    const char *p = name;
    for (;;) {
        const char *dot = strchr(p, '.');
        size_t len = dot ? size_t(dot - p) : strlen(p);
        n = child_of(n, p, len, flags);
        if (!dot) return n;
        p = dot + 1;
    }
}

void bump(diag_node *n) {
    uint32_t v = __atomic_load_n(&n->count, __ATOMIC_RELAXED);
    // Stops at the largest value instead of wrapping to 0, which would read as "not used".
    if (v != UINT32_MAX) __atomic_store_n(&n->count, v + 1, __ATOMIC_RELAXED);
}

// Compares with the room left, because the sum itself could already have wrapped.
uint32_t add_sat(uint32_t a, uint32_t b) { return a > UINT32_MAX - b ? UINT32_MAX : a + b; }

std::string date_text(const a_timestamp &t) {
    a_datetime_parts p;
    dt_timestamp_to_parts(t, &p);
    char buf[16];
    // The month in the parts counts from 0, hence the 1 added here; ReadDate undoes it when it
    // compares months.
    snprintf(buf, sizeof buf, "%04u-%02u-%02u", unsigned(p.year), unsigned(p.month + 1), unsigned(p.day));
    return buf;
}

// Digests only the first length bytes, so the reader can check the part of the text that precedes
// the stored checksum. The result is 40 hex digits and 4 dots, 44 characters.
std::string checksum_text(const std::string &text, size_t length) {
    Sha1Context c;
    uint8_t d[20];
    sha1_init(&c);
    sha1_update(&c, text.data(), length);
    sha1_final(&c, d);
    char buf[48];
    snprintf(buf, sizeof buf, "%02x%02x%02x%02x.%02x%02x%02x%02x.%02x%02x%02x%02x.%02x%02x%02x%02x.%02x%02x%02x%02x",
             d[0], d[1], d[2], d[3], d[4], d[5], d[6], d[7], d[8], d[9], d[10], d[11], d[12], d[13], d[14], d[15],
             d[16], d[17], d[18], d[19]);
    return buf;
}

// Reading the old file. Any unexpected token makes its data not valid.
class Reader {
public:
    // Keeps a reference to the text, which must outlive the reader. The collector's save_time must
    // be set beforehand, because ReadDate measures from it.
    Reader(Collector *c, const std::string &text) : c_(c), t_(text) {}

    // Accepts the tokens exactly as save_locked writes them, with no spare white space. Nodes are
    // created as they are read and remain in the tree after a failure; has_content keeps the empty
    // ones out of the file.
    bool Parse() {
        std::string v, date;
        if (!Lit("<S") || !Attr(" V=\"", &v) || !Attr(" T=\"", &date) || !Lit(">")) return false;
        char *end = nullptr;
        unsigned long version = strtoul(v.c_str(), &end, 10);
        if (v.empty() || *end != 0 || version > 1) return false;
        if (!ReadDate(date)) return false;
        while (At("<F"))
            if (!Node(&c_->root)) return false;
        if (!Lit("<C") || !Lit(" C=\"")) return false;
        // The position is now just after the opening quote of C, the same point at which
        // save_locked takes its digest.
        std::string want = checksum_text(t_, p_);
        std::string got;
        if (!Until('"', &got) || got != want) return false;
        return Lit("/></S>");
    }

private:
    bool At(const char *s) const { return t_.compare(p_, strlen(s), s) == 0; }
    bool Lit(const char *s) {
        if (!At(s)) return false;
        p_ += strlen(s);
        return true;
    }
    bool Until(char stop, std::string *out) {
        size_t e = t_.find(stop, p_);
        if (e == std::string::npos) return false;
        out->assign(t_, p_, e - p_);
        p_ = e + 1;
        return true;
    }
    bool Attr(const char *lead, std::string *out) { return Lit(lead) && Until('"', out); }

    bool ReadDate(const std::string &d) {
        unsigned y, m, day;
        char tail;
        // The extra %c catches text after the day: a result of 3 means that nothing followed, 4
        // that something did.
        if (d.size() != 10 || sscanf(d.c_str(), "%4u-%2u-%2u%c", &y, &m, &day, &tail) != 3) return false;
        if (y < 1 || y > 9999 || m < 1 || m > 12 || day < 1 || day > 31) return false;
        uint32_t minutes = dt_minutes_from_date(m, day, y);
        a_datetime_parts p;
        dt_minutes_to_parts(minutes, &p);
        // Turning the minutes back into a date and comparing rejects days that the month does not
        // have, such as 31 April.
        if (p.year != y || p.month + 1u != m || p.day != day) return false;
        a_timestamp now = c_->save_time;
        if (minutes > now.minutes) return false;  // dated after now
        a_datetime_parts n;
        dt_timestamp_to_parts(now, &n);
        int32_t days = int32_t(dt_minutes_to_days(now.minutes)) - int32_t(dt_minutes_to_days(minutes));
        // Months are calendar months, not spans of days: from 31 January to 1 February both days
        // and months are 1.
        int32_t months = (int32_t(n.year) * 12 + n.month) - (int32_t(y) * 12 + int32_t(m - 1));
        if (days < 0 || months < 0) return false;
        c_->stored_date = {minutes, 0};
        // Capping to the 16-bit field loses nothing, as a shift of 8 days or 24 months already
        // pushes out every stored value.
        c_->days_elapsed = int16_t(days > 32767 ? 32767 : days);
        c_->months_elapsed = int16_t(months > 32767 ? 32767 : months);
        return true;
    }

    static bool Numbers(const std::string &s, uint32_t max_count, uint32_t *out, uint32_t *n) {
        *n = 0;
        size_t i = 0;
        for (;;) {
            // Checked before each number, so an empty list, a trailing comma or one value too many
            // fails before anything is written past the array.
            if (*n == max_count || i >= s.size() || !isdigit(static_cast<unsigned char>(s[i]))) return false;
            uint64_t v = 0;
            while (i < s.size() && isdigit(static_cast<unsigned char>(s[i]))) {
                v = v * 10 + unsigned(s[i++] - '0');
                // Testing after each digit keeps v small enough that the next multiplication by 10
                // cannot overflow 64 bits.
                if (v > UINT32_MAX) return false;
            }
            out[(*n)++] = uint32_t(v);
            if (i == s.size()) return true;
            if (s[i++] != ',') return false;
        }
    }

    // Shifts values later by `by` places, cuts to `max`, drops trailing zeros.
    static uint32_t Shift(const uint32_t *in, uint32_t n, int by, uint32_t max, uint32_t *out) {
        uint32_t k = 0;
        for (uint32_t i = 0; i < max; i++) {
            // Place i takes the value from by places earlier, or 0 if there is none. Values 5,3
            // shifted by 2 become 0,0,5,3 and the result is 4; a shift of max or more leaves only
            // zeros and the result is 0.
            int64_t src = int64_t(i) - by;
            out[i] = src >= 0 && src < int64_t(n) ? in[src] : 0;
        }
        for (uint32_t i = 0; i < max; i++)
            if (out[i] != 0) k = i + 1;
        return k;
    }

    bool Node(diag_node *parent) {
        std::string name;
        if (!Lit("<F") || !Attr(" N=\"", &name) || !valid_segment(name.data(), name.size())) return false;
        // Finds the live node when the counter was already used in this process, so old values and
        // new counts meet in one place.
        diag_node *node = child_of(parent, name.data(), name.size(), 0);
        if (At(" D=\"")) {
            std::string d, m;
            if (!Attr(" D=\"", &d) || !Attr(" M=\"", &m)) return false;
            uint32_t dv[kMaxDays], mv[kMaxMonths], dn, mn;
            if (!Numbers(d, kMaxDays, dv, &dn) || !Numbers(m, kMaxMonths, mv, &mn)) return false;
            uint32_t ds[kMaxDays], ms[kMaxMonths];
            uint32_t dk = Shift(dv, dn, c_->days_elapsed, kMaxDays, ds);
            uint32_t mk = Shift(mv, mn, c_->months_elapsed, kMaxMonths, ms);
            // Two length words come first, then the days, then the months: with dk = 1 and mk = 2
            // that is 5 words, 20 bytes.
            uint32_t *data = static_cast<uint32_t *>(mem_alloc(4 * (2 + dk + mk)));
            data[0] = dk;
            data[1] = mk;
            memcpy(data + 2, ds, 4 * dk);
            memcpy(data + 2 + dk, ms, 4 * mk);
            // A name that occurs twice in the file replaces its earlier values; they are not added
            // together.
            mem_free(node->data);
            node->data = data;
            if (Lit("/>")) return true;
        }
        if (!Lit(">")) return false;
        while (At("<F"))
            if (!Node(node)) return false;
        return Lit("</F>");
    }

    Collector *c_;
    const std::string &t_;
    size_t p_ = 0;
};

bool has_values(const diag_node *n) { return n->data != nullptr && (n->data[0] + n->data[1]) > 0; }

// True when the node or anything below it has something to write. The old values count only if the
// whole file was accepted.
bool has_content(const Collector *c, const diag_node *n) {
    if ((c->old_valid && has_values(n)) || n->count != 0) return true;
    for (const diag_node *k = n->children; k != nullptr; k = k->next)
        if (has_content(c, k)) return true;
    return false;
}

void append_values(std::string *out, const uint32_t *v, uint32_t n, uint32_t add) {
    // The first place is today or this month and takes the new count. It is written even with no
    // old values, since Numbers rejects an empty list. Values 2,0,4,0 with add 3 give "5,0,4".
    uint32_t first = add_sat(n > 0 ? v[0] : 0, add);
    uint32_t keep = n;
    while (keep > 1 && v[keep - 1] == 0) keep--;
    *out += std::to_string(first);
    for (uint32_t i = 1; i < keep; i++) *out += "," + std::to_string(v[i]);
}

void write_node(Collector *c, diag_node *n, std::string *out) {
    if (!has_content(c, n)) return;
    *out += "<F N=\"";
    *out += n->name;
    *out += "\"";
    bool valid_data = c->old_valid && has_values(n);
    uint32_t count = __atomic_load_n(&n->count, __ATOMIC_RELAXED);
    if (valid_data || count != 0) {
        uint32_t add = count;
        bool one = (n->flags & DIAG_ONE_PER_SAVE) && count > 1;
        if (one) add = 1;
        // Without DIAG_KEEP_COUNT the count is used up here. With DIAG_ONE_PER_SAVE a count of 5
        // adds 1 and leaves 1, so the next save adds 1 again and then clears it.
        if (!(n->flags & DIAG_KEEP_COUNT)) __atomic_store_n(&n->count, one ? 1u : 0u, __ATOMIC_RELAXED);
        if (valid_data) {
            uint32_t dn = n->data[0], mn = n->data[1];
            const uint32_t *days = n->data + 2;
            const uint32_t *months = days + dn;
            // The days were shifted while reading, so this is 0 when the file dates from an
            // earlier day.
            uint32_t today = dn > 0 ? days[0] : 0;
            // With add at 0 the old values are still written, and neither the day nor the month
            // grows. With all four flags, the first save of a process adds 1 even if today already
            // has a value; a later one that day adds 0.
            if ((n->flags & DIAG_ONCE_A_DAY) && today != 0 && !((n->flags & DIAG_FIRST_SAVE_TOO) && c->first_save))
                add = 0;
            *out += " D=\"";
            append_values(out, days, dn, add);
            *out += "\" M=\"";
            append_values(out, months, mn, add);
            *out += "\"";
        } else {
            *out += " D=\"" + std::to_string(add) + "\" M=\"" + std::to_string(add) + "\"";
        }
    }
    bool any_child = false;
    // Must be known before the tag is closed, because a node without children worth writing ends
    // in "/>".
    for (diag_node *k = n->children; k != nullptr; k = k->next) any_child = any_child || has_content(c, k);
    if (!any_child) {
        *out += "/>";
        return;
    }
    *out += ">";
    for (diag_node *k = n->children; k != nullptr; k = k->next) write_node(c, k, out);
    *out += "</F>";
}

// Without this, a counter absent from the file at the next save would bring back values from the
// previous one.
void drop_data(diag_node *n) {
    for (; n != nullptr; n = n->next) {
        mem_free(n->data);
        n->data = nullptr;
        drop_data(n->children);
    }
}

bool read_whole(int fd, std::string *text) {
    OSFileStat st;
    if (os_fstat(fd, &st) != 0) return false;
    if (st.size < 0 || uint64_t(st.size) > kMaxFileBytes) return false;
    text->assign(size_t(st.size), '\0');
    // A newly created file is empty; this is not an error, and save_locked then skips the parser.
    if (st.size == 0) return true;
    ssize_t n = os_pread(fd, &(*text)[0], size_t(st.size), 0);
    if (n < 0) return false;
    // After a short read the text is cut to what arrived.
    text->resize(size_t(n));
    return true;
}

bool write_whole(int fd, const std::string &text) {
    // Emptied first, so that a shorter new text leaves no tail of the old one.
    if (ftruncate(fd, 0) != 0) return false;
    size_t done = 0;
    while (done < text.size()) {
        size_t piece = text.size() - done < 8192 ? text.size() - done : 8192;
        ssize_t n = os_pwrite(fd, text.data() + done, piece, int64_t(done));
        if (n != ssize_t(piece)) {
            // A partly written file is emptied, so the next save starts without old values. The
            // answer is false whether or not this works.
            if (ftruncate(fd, 0) != 0) {
            }
            return false;
        }
        done += piece;
    }
    return true;
}

int open_file(const char *path) {
    static const unsigned kWaits[3] = {1, 2, 4};
    for (int attempt = 0;; attempt++) {
        int fd = os_open_locked(path, O_RDWR | O_CREAT, 0, 0600);
        // Only a lock conflict is worth waiting for. Up to four attempts are made with waits of 1,
        // 2 and 4 seconds, so this can take 7 seconds and is called without the mutex.
        if (fd >= 0) return fd;
        // A lock held by another process answers EACCES or EAGAIN.
        if ((errno != EACCES && errno != EAGAIN) || attempt == 3) return -1;
        sleep(kWaits[attempt]);
    }
}

// Runs under the mutex and takes over fd, closing it whether or not the write succeeds.
bool save_locked(Collector *c, int fd) {
    a_timestamp previous = c->save_time;
    c->save_time = now_time();
    c->stored_date = {0, 0};
    c->days_elapsed = c->months_elapsed = 0;
    std::string old;
    c->old_valid = read_whole(fd, &old) && !old.empty() && Reader(c, old).Parse();
    // ReadDate may have set these before a later part of the file was refused.
    if (!c->old_valid) c->days_elapsed = c->months_elapsed = 0;
    std::string text = "<S V=\"" + std::to_string(c->version) + "\" T=\"" + date_text(c->save_time) + "\">";
    for (diag_node *k = c->root.children; k != nullptr; k = k->next) write_node(c, k, &text);
    drop_data(c->root.children);
    text += "<C C=\"";
    text += checksum_text(text, text.size());
    text += "\"/></S>";
    bool ok = write_whole(fd, text);
    close(fd);
    // A failed write still leaves the next save as the first one for DIAG_FIRST_SAVE_TOO.
    if (ok)
        c->first_save = false;
    else
        c->save_time = previous;
    return ok;
}

}  // namespace

bool diag_init(bool enabled) {
    if (!enabled) return true;
    if (g_collector != nullptr) return true;
    Collector *c = new Collector;
    if (user_settings_file(kFileName, c->path, sizeof c->path) == 0) {
        delete c;
        return false;
    }
    pthread_mutex_init(&c->mutex, nullptr);
    // Published only when the path and the mutex are ready, because counting calls take a non-null
    // pointer as usable.
    g_collector = c;
    return true;
}

void diag_shutdown() {
    Collector *c = g_collector;
    if (c == nullptr) return;
    // Cleared before the nodes are freed: later counting calls return on the null collector
    // without touching the node pointers their callers cached.
    g_collector = nullptr;
    free_tree(c->root.children);
    pthread_mutex_destroy(&c->mutex);
    delete c;
}

void diag_feature_count(diag_node **cache, const char *name, uint8_t flags) {
    diag_feature_count_in(cache, nullptr, name, flags);
}

void diag_feature_count_in(diag_node **cache, diag_node **parent_cache, const char *name, uint8_t flags) {
    Collector *c = g_collector;
    if (c == nullptr) return;
    // The fast path: a cached node needs no name check and no lock. With a null cache, the name is
    // looked up on each call.
    if (cache != nullptr && *cache != nullptr) {
        bump(*cache);
        return;
    }
    if (!valid_name(name)) return;
    diag_node *n;
    {
        Locked lock(&c->mutex);
        diag_node *start = parent_cache != nullptr && *parent_cache != nullptr ? *parent_cache : &c->root;
        n = resolve(start, name, flags);
    }
    // Threads that race here found the same node under the mutex, so they store the same pointer.
    if (cache != nullptr) *cache = n;
    bump(n);
}

void diag_feature_count_under(diag_node **cache, const char *parent, const char *name, uint8_t flags) {
    Collector *c = g_collector;
    if (c == nullptr) return;
    if (cache != nullptr && *cache != nullptr) {
        bump(*cache);
        return;
    }
    if (!valid_name(parent) || !valid_name(name)) return;
    diag_node *n;
    {
        Locked lock(&c->mutex);
        n = resolve(resolve(&c->root, parent, flags), name, 0);
    }
    if (cache != nullptr) *cache = n;
    bump(n);
}

void diag_feature_count_number(diag_node **cache, const char *parent, uint32_t number, const char *suffix,
                               uint8_t flags) {
    // One character more than a name may have, plus the terminator. snprintf returns the full
    // length even when it cuts, so a longer name is refused below rather than shortened.
    char name[kMaxName + 2];
    int n = snprintf(name, sizeof name, "%u%s", number, suffix ? suffix : "");
    if (n < 0 || n > int(kMaxName)) return;
    diag_feature_count_under(cache, parent, name, flags);
}

// With keep_dots false and others_to_underscore true, "Linux 5.4 (x86)" becomes "Linux_5_4_x86".
// With others_to_underscore false, characters such as '(' simply disappear.
void diag_name_reduce(char *text, bool keep_dots, bool others_to_underscore) {
    if (text == nullptr) return;
    size_t out = 0;
    // A run of separators is only remembered, and becomes one '_' when a letter or digit follows.
    // That '_' replaces a character already read, so writing never overtakes reading.
    bool pending = false;
    for (const char *p = text; *p; p++) {
        unsigned char ch = static_cast<unsigned char>(*p);
        if (isalnum(ch)) {
            if (pending && out > 0 && text[out - 1] != '.') text[out++] = '_';
            pending = false;
            text[out++] = char(ch);
        } else if (ch == '.' && keep_dots) {
            if (out > 0 && text[out - 1] != '.') text[out++] = '.';
            pending = false;
        } else if (ch == ' ' || ch == '_' || ch == '.' || others_to_underscore) {
            pending = true;
        }
    }
    while (out > 0 && (text[out - 1] == '_' || text[out - 1] == '.')) out--;
    text[out] = '\0';
}

void diag_record_environment(const char *group) {
    std::string base = group != nullptr && *group ? std::string(group) + "." : "";
    const uint8_t all = DIAG_KEEP_COUNT | DIAG_ONE_PER_SAVE | DIAG_ONCE_A_DAY | DIAG_FIRST_SAVE_TOO;
    // The dots in the version make nested nodes: 10, then 0, 1 and 3715 below it.
    diag_feature_count(nullptr, (base + kEngineVersion).c_str(), all);
    char buf[512];
    auto count_text = [&](const char *lead, char *text) {
        // Dots are not kept, so the system's text stays one segment below lead instead of forming
        // further levels.
        diag_name_reduce(text, false, true);
        if (*text) diag_feature_count(nullptr, (base + lead + text).c_str(), all);
    };
    int status = 0;
    // Emptied before the call, so that a buffer left unfilled counts nothing.
    buf[0] = 0;
    os_system_name(buf, sizeof buf, &status);
    count_text("os.", buf);
    if (os_distribution_text(buf, sizeof buf) != nullptr) count_text("issue.", buf);
    buf[0] = 0;
    os_processor_from_cpu(buf, sizeof buf);
    count_text("hw.", buf);
    buf[0] = 0;
    os_build_processor(buf, sizeof buf);
    count_text("ex.", buf);
    // Eight processors in one package of four cores with hyper-threading give "A8_P1_C4_HT",
    // already a valid segment.
    snprintf(buf, sizeof buf, "A%d_P%d_C%d%s", os_cpu_count(), cpu_package_count(), cpu_cores_per_package(),
             cpu_has_hyperthreading() ? "_HT" : "");
    diag_feature_count(nullptr, (base + "cpu." + buf).c_str(), all);
}

bool diag_save_now() { return diag_save(true, true); }

bool diag_save(bool force, bool no_wait) {
    (void)force;  // every save writes: the engine only asks for forced saves
    Collector *c = g_collector;
    if (c == nullptr) return false;
    pthread_mutex_lock(&c->mutex);
    for (;;) {
        // Tested again after each wait. With no counters there is nothing to save, and the file is
        // left untouched.
        if (c->root.children == nullptr || (c->in_progress && no_wait)) {
            pthread_mutex_unlock(&c->mutex);
            return false;
        }
        if (!c->in_progress) break;
        pthread_mutex_unlock(&c->mutex);
        sleep(1);
        pthread_mutex_lock(&c->mutex);
    }
    c->in_progress = true;
    pthread_mutex_unlock(&c->mutex);
    // The mode given to open_file applies only to a file it creates, so an existing one is
    // restricted here.
    if (chmod(c->path, 0600) != 0) {
    }  // a missing file is created below
    int fd = open_file(c->path);
    pthread_mutex_lock(&c->mutex);
    // The tree is walked and its data replaced under the mutex; counting
    // through cached nodes goes on meanwhile.
    bool ok = fd >= 0 && save_locked(c, fd);
    // Cleared after a failure too; otherwise later saves would wait for ever or keep returning
    // false.
    c->in_progress = false;
    pthread_mutex_unlock(&c->mutex);
    return ok;
}

void diag_path(char *buffer, size_t size) {
    if (size == 0) return;
    const char *p = g_collector != nullptr ? g_collector->path : "";
    snprintf(buffer, size, "%s", p);
}

void diag_set_now(const a_timestamp *now) {
    g_fake_now = now != nullptr;
    if (now != nullptr) g_now = *now;
}
