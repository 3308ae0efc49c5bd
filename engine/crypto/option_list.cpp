// Option list parsing, lookups and the module chain (see option_list.h).
// Parsing copies the text once and cuts it in place; nodes made by append or
// insert carry one buffer of their own with "name\0value\0".
#include "engine/crypto/option_list.h"

#include <strings.h>
#include <cstdlib>
#include <cstring>
#include <new>

// Borrows the caller's array without copying it. The single-name lookups pass the address of their
// own parameter with a count of 1, so a Names must not outlive the call that built it. Null
// entries in the array are skipped.
struct OptionListImpl::Names {
    const char *const *list;
    int count;
    bool match(const OptionListNodeImpl *n) const {
        for (int i = 0; i < count; ++i)
            if (list[i] && n->name_matches(list[i])) return true;
        return false;
    }
};

namespace {

// Folds only A to Z by adding 32 ('K' 75 becomes 'k' 107), so the result does not depend on the
// locale and bytes above 127 must match exactly. A shorter string differs at its terminator, so a
// prefix is not a match.
bool ascii_equal_nocase(const char *a, const char *b) {
    for (;; ++a, ++b) {
        unsigned char x = static_cast<unsigned char>(*a), y = static_cast<unsigned char>(*b);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
        if (x != y) return false;
        if (!x) return true;
    }
}

// Used only to skip ahead of an entry. Inside a value only ';' separates, so "a=1\nb=2" is one
// entry whose value holds the line break.
bool is_sep(char c) { return c == ' ' || c == ';' || c == '\n' || c == '\r' || c == '\t'; }

char *trim_end(char *begin, char *end) {
    while (end > begin && end[-1] == ' ') --end;
    return end;
}

// Returns end when nothing is found, which callers use as "no separator". strchr also matches a
// zero byte, but the range scanned holds none, since its length came from strlen.
char *find_char(char *p, char *end, const char *set) {
    while (p < end && !std::strchr(set, *p)) ++p;
    return p;
}

// For "ab" and "xyz" this takes 2 + 3 + 2 = 7 bytes, with the last terminator at index 6. A null
// value is stored as an empty string; the name must not be null.
char *copy_pair(const char *name, const char *value) {
    size_t n = std::strlen(name), v = value ? std::strlen(value) : 0;
    char *buf = static_cast<char *>(std::malloc(n + v + 2));
    if (!buf) return nullptr;
    std::memcpy(buf, name, n + 1);
    if (value) std::memcpy(buf + n + 1, value, v);
    buf[n + 1 + v] = '\0';
    return buf;
}

}  // namespace

// Keeps the pointers without copying. A non-null own_buffer passes to the node, which frees it;
// parsed nodes pass null because their text belongs to the list.
OptionListNodeImpl::OptionListNodeImpl(const char *name, const char *value, char *own_buffer, uint32_t flags)
    : name_(name), value_(value), own_buffer_(own_buffer), flags_(flags) {
    if (name_[0] != '_') flags_ |= OPT_UNCONSUMED;
}

OptionListNodeImpl::~OptionListNodeImpl() { std::free(own_buffer_); }

bool OptionListNodeImpl::name_matches(const char *n) const { return ascii_equal_nocase(name_, n); }

// Empty text and a bare "0x" count as 0. Only a lower-case "0x" selects hexadecimal. On
// OPT_BAD_VALUE *out is left unwritten.
int option_text_number(const char *text, uint32_t *out, bool units_allowed) {
    size_t n = std::strlen(text);
    if (n == 0 || std::strcmp(text, "0x") == 0) {
        *out = 0;
        return OPT_OK;
    }
    const char *p = text;
    uint32_t base = 10;
    if (p[0] == '0' && p[1] == 'x') {
        base = 16;
        p += 2;
    }
    // Accumulation saturates at all ones instead of wrapping: a size written
    // too large must not turn into a small one.
    uint64_t v = 0;
    for (; *p; ++p) {
        int d;
        char c = *p;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            break;
        // v never exceeds 0x100000000 before this step, so the 64-bit product cannot overflow.
        // Once clipped it stays clipped, because multiplying it by either base exceeds the limit
        // again.
        v = v * base + uint64_t(d);
        if (v > 0xFFFFFFFFull) v = 0x100000000ull;
    }
    if (*p) {
        if (!units_allowed) return OPT_BAD_VALUE;
        // limit is the largest count whose product still fits 32 bits: 4194303 * 1024 is
        // 4294966272, while 4194304 * 1024 would be 2 to the power of 32.
        uint64_t limit, mul;
        switch (*p) {
        case 'k':
        case 'K':
            mul = 1024;
            limit = 4194303;
            break;
        case 'm':
        case 'M':
            mul = 1048576;
            limit = 4095;
            break;
        case 'g':
        case 'G':
            mul = 1073741824;
            limit = 3;
            break;
        default:
            return OPT_BAD_VALUE;
        }
        // The test comes before the multiplication, so "2k" gives 2048 and "5g", above the limit
        // of 3, gives 0xFFFFFFFF.
        v = v > limit ? 0xFFFFFFFFull : v * mul;
    }
    *out = v > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(v);
    return OPT_OK;
}

// The whole text must equal one of the words, ignoring ASCII case. Anything else, including empty
// text, gives OPT_BAD_VALUE and leaves *out alone.
int option_text_boolean(const char *text, bool *out) {
    static const char *const yes[] = {"1", "y", "yes", "t", "true", "on"};
    static const char *const no[] = {"0", "n", "no", "f", "false", "off"};
    for (const char *w : yes)
        if (ascii_equal_nocase(text, w)) {
            *out = true;
            return OPT_OK;
        }
    for (const char *w : no)
        if (ascii_equal_nocase(text, w)) {
            *out = false;
            return OPT_OK;
        }
    return OPT_BAD_VALUE;
}

int OptionListNodeImpl::number(uint32_t *out, bool units_allowed) const {
    return option_text_number(value_, out, units_allowed);
}

int OptionListNodeImpl::boolean(bool *out) const { return option_text_boolean(value_, out); }

// Splits at the first dash: "10-20" gives 10 and 20, "-5" gives 0 and 5, and "10" alone gives 10
// and 0. Units are refused on both sides. The outputs are written only after both halves have
// converted.
int OptionListNodeImpl::range(uint32_t *low, uint32_t *high) const {
    const char *dash = std::strchr(value_, '-');
    size_t n = dash ? size_t(dash - value_) : std::strlen(value_);
    char lowtext[64];
    // The low part needs its own terminator, and value_ is read-only here, so it is copied. At
    // most 63 characters fit beside the zero.
    if (n >= sizeof lowtext) return OPT_BAD_VALUE;
    std::memcpy(lowtext, value_, n);
    lowtext[n] = '\0';
    uint32_t lo = 0, hi = 0;
    int rc = option_text_number(lowtext, &lo, false);
    if (rc) return rc;
    if (dash && (rc = option_text_number(dash + 1, &hi, false)) != 0) return rc;
    *low = lo;
    *high = hi;
    return OPT_OK;
}

OptionListImpl::~OptionListImpl() {
    for (OptionListNodeImpl *n = first_; n;) {
        OptionListNodeImpl *next = n->next_;
        delete n;
        n = next;
    }
    // The first bytes of each block hold the address of the next older one, so the link must be
    // read before the block is freed.
    while (text_) {
        char *prev;
        std::memcpy(&prev, text_, sizeof(char *));
        std::free(text_);
        text_ = prev;
    }
}

// Relies on node->next_ being null, as the constructor leaves it. last_ is null exactly when the
// list is empty.
void OptionListImpl::link_after_last(OptionListNodeImpl *node) {
    if (last_)
        last_->next_ = node;
    else
        first_ = node;
    last_ = node;
}

// One entry at cur. Returns a result code, or -1 when the text ended
// cleanly (an empty name at the end).
int OptionListImpl::parse_entry(char *&cur, char *end) {
    while (cur < end && is_sep(*cur)) ++cur;
    // Kept so that an error points at the start of the entry, not at the character where parsing
    // gave up.
    char *entry = cur;
    char *name_b, *name_e, *sep;
    if (cur < end && (*cur == '"' || *cur == '\'')) {
        // Only the same quote character closes the name; there is no escape, so a name can hold
        // the other kind of quote but not its own.
        char *close = static_cast<char *>(std::memchr(cur + 1, *cur, size_t(end - cur - 1)));
        if (!close) {
            error_pos_ = entry;
            return OPT_OPEN_QUOTE;
        }
        char *p = close + 1;
        while (p < end && *p == ' ') ++p;
        // Quotes are dropped only when they enclose the whole name: "a b"=1 is named a b, while
        // "a"b=1 keeps its quotes as part of the name.
        if (p == end || *p == '=' || *p == '#') {
            name_b = cur + 1;
            name_e = close;
            sep = p;
        } else {
            // Searching from behind the closing quote keeps an '=' or '#' inside the quotes from
            // splitting the entry.
            sep = find_char(close + 1, end, "=#");
            name_b = cur;
            name_e = trim_end(cur, sep);
        }
    } else {
        sep = find_char(cur, end, "=#");
        name_b = cur;
        name_e = trim_end(cur, sep);
    }
    // Without a separator, leftover blanks are a clean end, but a bare word such as "abc" is a
    // syntax error.
    if (sep == end) {
        cur = end;
        if (name_e == name_b) return -1;
        error_pos_ = entry;
        return OPT_SYNTAX;
    }
    char *p = sep + 1;
    while (p < end && *p == ' ') ++p;
    char *val_b, *val_e, *next;
    uint32_t flags = 0;
    if (p < end && (*p == '"' || *p == '\'')) {
        char *close = static_cast<char *>(std::memchr(p + 1, *p, size_t(end - p - 1)));
        if (!close) {
            error_pos_ = entry;
            return OPT_OPEN_QUOTE;
        }
        char *q = close + 1;
        while (q < end && *q == ' ') ++q;
        // The value counts as quoted only if nothing but spaces lies between the closing quote and
        // ';' or the end. Then the quotes are dropped and OPT_QUOTED records that they were there.
        if (q == end || *q == ';') {
            val_b = p + 1;
            val_e = close;
            next = q;
            flags = OPT_QUOTED;
        } else {
            // Text follows the closing quote, so the quotes stay in the value. A ';' between them
            // still does not end it: "a;b"c is kept whole.
            next = find_char(close + 1, end, ";");
            val_b = p;
            val_e = trim_end(p, next);
        }
    } else {
        next = find_char(p, end, ";");
        val_b = p;
        val_e = trim_end(p, next);
    }
    // Catches entries such as "=5" or ""=5. It must come before the terminators are written and
    // the node is made.
    if (name_e == name_b) {
        error_pos_ = entry;
        return OPT_SYNTAX;
    }
    *name_e = '\0';
    *val_e = '\0';
    // The terminator just written may have replaced the ';' itself, so the next position comes
    // from the saved pointer, not from a new search.
    cur = next < end ? next + 1 : end;
    auto *node = new (std::nothrow) OptionListNodeImpl(name_b, val_b, nullptr, flags);
    if (!node) return OPT_NO_MEMORY;
    link_after_last(node);
    return OPT_OK;
}

// Adds to the nodes already in the list. On an error, entries before the faulty one stay linked
// and the rest of the text is not read. A null text is accepted and changes nothing.
int OptionListImpl::parse(const char *text) {
    if (!text) return OPT_OK;
    size_t n = std::strlen(text);
    // Each parsed text is kept until the list dies: nodes of an earlier parse
    // still point into theirs. A block starts with the link to the previous one.
    char *block = static_cast<char *>(std::malloc(sizeof(char *) + n + 1));
    if (!block) return OPT_NO_MEMORY;
    std::memcpy(block, &text_, sizeof(char *));
    // Linked in before parsing starts, so the destructor frees the block even if an entry fails.
    text_ = block;
    char *copy = block + sizeof(char *);
    std::memcpy(copy, text, n + 1);
    error_pos_ = nullptr;
    // Parsing cuts this copy, so error_position() points into it rather than into the caller's
    // text, and is valid only while the list lives.
    char *cur = copy, *end = copy + n;
    while (cur < end) {
        int rc = parse_entry(cur, end);
        if (rc < 0) break;
        if (rc) return rc;
    }
    return OPT_OK;
}

// Starts at from itself, not behind it. OPT_CONSUME clears the mark only on the node returned.
OptionListNodeImpl *OptionListImpl::search(const Names &n, OptionListNodeImpl *from, uint32_t flags) {
    for (OptionListNodeImpl *p = from; p; p = p->next_)
        if (n.match(p)) {
            if (flags & OPT_CONSUME) p->flags_ &= ~OPT_UNCONSUMED;
            return p;
        }
    return nullptr;
}

// Steps from match to match, so the flags reach them all. For "a=1;a=2;a=3" it returns the third
// node; OPT_MARK_EARLIER marks the first two as shadowed and OPT_CONSUME clears the unconsumed
// mark on all three.
OptionListNodeImpl *OptionListImpl::last_of(const Names &n, uint32_t flags) {
    OptionListNodeImpl *found = search(n, first_, flags);
    while (found) {
        OptionListNodeImpl *next = search(n, found->next_, flags);
        if (!next) break;
        if (flags & OPT_MARK_EARLIER) found->flags_ |= OPT_SHADOWED;
        found = next;
    }
    return found;
}

OptionListNode *OptionListImpl::find_first(const char *name, uint32_t flags) {
    return search(Names{&name, 1}, first_, flags);
}
OptionListNode *OptionListImpl::find_last(const char *name, uint32_t flags) { return last_of(Names{&name, 1}, flags); }
OptionListNode *OptionListImpl::find_next(const char *name, OptionListNode *after, uint32_t flags) {
    return find_next_any(&name, 1, after, flags);
}
OptionListNode *OptionListImpl::find_first_any(const char *const *names, int count, uint32_t flags) {
    return search(Names{names, count}, first_, flags);
}
OptionListNode *OptionListImpl::find_last_any(const char *const *names, int count, uint32_t flags) {
    return last_of(Names{names, count}, flags);
}
OptionListNode *OptionListImpl::find_next_any(const char *const *names, int count, OptionListNode *after,
                                              uint32_t flags) {
    // A null position ends the search instead of restarting it at the first node, so a find_next
    // loop terminates.
    if (!after) return nullptr;
    auto *a = static_cast<OptionListNodeImpl *>(after);
    OptionListNodeImpl *found = search(Names{names, count}, a->next_, flags);
    // after is marked only when a later match exists, so the final match of a loop stays
    // unshadowed.
    if (found && (flags & OPT_MARK_EARLIER)) a->flags_ |= OPT_SHADOWED;
    return found;
}

int OptionListImpl::value_text(const char **out, const char *name, uint32_t flags) {
    return value_text_any(out, &name, 1, flags);
}
int OptionListImpl::number(uint32_t *out, const char *name, bool units, uint32_t flags) {
    return number_any(out, &name, 1, units, flags);
}
int OptionListImpl::boolean(bool *out, const char *name, uint32_t flags) { return boolean_any(out, &name, 1, flags); }
int OptionListImpl::range(uint32_t *low, uint32_t *high, const char *name, uint32_t flags) {
    return range_any(low, high, &name, 1, flags);
}
// The typed lookups go through last_of, so a later duplicate overrides earlier ones. If no name
// matches, the output is untouched.
int OptionListImpl::value_text_any(const char **out, const char *const *names, int count, uint32_t flags) {
    OptionListNodeImpl *n = last_of(Names{names, count}, flags);
    return n ? n->value_text(out) : OPT_NOT_FOUND;
}
int OptionListImpl::number_any(uint32_t *out, const char *const *names, int count, bool units, uint32_t flags) {
    // Marks change before the conversion runs, so an option with a bad value still counts as
    // consumed.
    OptionListNodeImpl *n = last_of(Names{names, count}, flags);
    return n ? n->number(out, units) : OPT_NOT_FOUND;
}
int OptionListImpl::boolean_any(bool *out, const char *const *names, int count, uint32_t flags) {
    OptionListNodeImpl *n = last_of(Names{names, count}, flags);
    return n ? n->boolean(out) : OPT_NOT_FOUND;
}
int OptionListImpl::range_any(uint32_t *low, uint32_t *high, const char *const *names, int count, uint32_t flags) {
    OptionListNodeImpl *n = last_of(Names{names, count}, flags);
    return n ? n->range(low, high) : OPT_NOT_FOUND;
}

// One common bit is enough for a match, and a zero mask finds nothing. With OPT_UNCONSUMED this
// and find_next_flagged walk the options nobody asked for.
OptionListNode *OptionListImpl::find_flagged(uint32_t mask) {
    for (OptionListNodeImpl *p = first_; p; p = p->next_)
        if (p->flags_ & mask) return p;
    return nullptr;
}
OptionListNode *OptionListImpl::find_next_flagged(OptionListNode *after, uint32_t mask) {
    if (!after) return nullptr;
    for (OptionListNodeImpl *p = static_cast<OptionListNodeImpl *>(after)->next_; p; p = p->next_)
        if (p->flags_ & mask) return p;
    return nullptr;
}

// Changes each matching node, not just the last. The result is 1 even when nothing matched; it is
// not an OptionResult.
int OptionListImpl::set_or_clear(const Names &n, uint32_t bits, bool set) {
    for (OptionListNodeImpl *p = first_; p; p = p->next_)
        if (n.match(p)) p->flags_ = set ? (p->flags_ | bits) : (p->flags_ & ~bits);
    return 1;
}
int OptionListImpl::set_flags(const char *name, uint32_t bits) { return set_or_clear(Names{&name, 1}, bits, true); }
int OptionListImpl::set_flags_any(const char *const *names, int count, uint32_t bits) {
    return set_or_clear(Names{names, count}, bits, true);
}
int OptionListImpl::clear_flags(const char *name, uint32_t bits) { return set_or_clear(Names{&name, 1}, bits, false); }
int OptionListImpl::clear_flags_any(const char *const *names, int count, uint32_t bits) {
    return set_or_clear(Names{names, count}, bits, false);
}

int OptionListImpl::append(const char *name, const char *value) {
    char *buf = copy_pair(name, value);
    if (!buf) return OPT_NO_MEMORY;
    auto *node = new (std::nothrow) OptionListNodeImpl(buf, buf + std::strlen(buf) + 1, buf, 0);
    if (!node) {
        // No node exists yet to own the buffer, so it must be freed here.
        std::free(buf);
        return OPT_NO_MEMORY;
    }
    link_after_last(node);
    return OPT_OK;
}

int OptionListImpl::insert_before(const char *name, const char *value, OptionListNode *node) {
    if (!node) return OPT_NOT_FOUND;
    OptionListNodeImpl *prev = nullptr, *p = first_;
    // Confirms that node belongs to this list and finds its predecessor, which a singly linked
    // list cannot supply. A foreign node is refused before anything is allocated.
    while (p && p != node) {
        prev = p;
        p = p->next_;
    }
    if (!p) return OPT_NOT_FOUND;
    char *buf = copy_pair(name, value);
    if (!buf) return OPT_NO_MEMORY;
    auto *n = new (std::nothrow) OptionListNodeImpl(buf, buf + std::strlen(buf) + 1, buf, 0);
    if (!n) {
        std::free(buf);
        return OPT_NO_MEMORY;
    }
    // The new node always precedes an existing one, so last_ needs no update.
    n->next_ = p;
    if (prev)
        prev->next_ = n;
    else
        first_ = n;
    return OPT_OK;
}

// Deletes nodes while still comparing later ones, so the names must not point into the buffer of a
// node being removed.
int OptionListImpl::remove_matching(const Names &n) {
    int removed = 0;
    OptionListNodeImpl *prev = nullptr, *p = first_;
    while (p) {
        OptionListNodeImpl *next = p->next_;
        if (n.match(p)) {
            if (prev)
                prev->next_ = next;
            else
                first_ = next;
            // prev is the last node kept so far, or null when none is left, which returns the list
            // to its empty state.
            if (last_ == p) last_ = prev;
            delete p;
            ++removed;
        } else {
            prev = p;
        }
        p = next;
    }
    return removed ? OPT_OK : OPT_NOT_FOUND;
}
int OptionListImpl::remove(const char *name) { return remove_matching(Names{&name, 1}); }
int OptionListImpl::remove_any(const char *const *names, int count) { return remove_matching(Names{names, count}); }

int OptionListImpl::remove_node(OptionListNode *node) {
    if (!node) return OPT_NOT_FOUND;
    OptionListNodeImpl *prev = nullptr, *p = first_;
    // Only addresses are compared until a match is found, so a node that is not in the list is
    // never read.
    while (p && p != node) {
        prev = p;
        p = p->next_;
    }
    if (!p) return OPT_NOT_FOUND;
    if (prev)
        prev->next_ = p->next_;
    else
        first_ = p->next_;
    if (last_ == p) last_ = prev;
    delete p;
    return OPT_OK;
}

// Entries borrow name and value from the nodes, so removing an appended or inserted node leaves
// its entry dangling. A null list yields an empty chain and success.
int crypto_option_chain_build(const OptionList *list, const OVCIHostCallbacks *host, void *host_user,
                              CryptoOption **head) {
    *head = nullptr;
    CryptoOption **tail = head;
    for (OptionListNode *n = list ? list->first() : nullptr; n; n = n->next()) {
        auto *e = static_cast<CryptoOption *>(host->allocate(host_user, sizeof(CryptoOption)));
        if (!e) {
            crypto_option_chain_free(head, host, host_user);
            return 1;
        }
        // Zeroing makes next null, so the chain is properly ended after each step and the failure
        // path can free it at any point.
        std::memset(e, 0, sizeof *e);
        n->name(&e->name);
        n->value_text(&e->value);
        *tail = e;
        // tail addresses the link to fill next, first *head and then each entry's next, so the
        // first entry needs no special case.
        tail = &e->next;
    }
    return 0;
}

void crypto_option_chain_free(CryptoOption **head, const OVCIHostCallbacks *host, void *host_user) {
    for (CryptoOption *e = *head; e;) {
        CryptoOption *next = e->next;
        host->free(host_user, e);
        e = next;
    }
    *head = nullptr;
}

// Matches by name because an entry keeps no pointer to its node. Call it while the list and the
// chain both still exist.
void crypto_option_chain_return_marks(const CryptoOption *head, OptionList *list) {
    for (const CryptoOption *e = head; e; e = e->next)
        if (e->used) list->clear_flags(e->name, OPT_UNCONSUMED);
}

// Takes the first entry of a name, whereas the list's typed lookups take the last. Only that entry
// is marked used, but return_marks clears by name and so covers duplicates in the list too.
const char *crypto_option_find(CryptoOption *head, const char *name) {
    for (CryptoOption *e = head; e; e = e->next)
        if (e->name && ascii_equal_nocase(e->name, name)) {
            e->used = 1;
            return e->value;
        }
    return nullptr;
}

// The order of names decides, not the order of the chain: for names a, b and a chain b=1, a=2 it
// returns "2", where find_first_any on the list would give the b node. Names must not be null
// here.
const char *crypto_option_find_any(CryptoOption *head, const char *const *names, int count) {
    for (int i = 0; i < count; ++i)
        if (const char *v = crypto_option_find(head, names[i])) return v;
    return nullptr;
}
