// The tuning-parameter store: lists of named entries in heap pieces, read by
// name. The process-wide store's lock is taken here by the readers that copy
// a value out (switch, integer) and by every change; the connection stores
// are touched only by their own worker and are never locked.
#include "engine/catalog/tuning.h"

#include <string.h>

#include "engine/catalog/tuning_names_gen.h"
#include "engine/parser/parse_nodes.h"
#include "engine/request/connection.h"
#include "engine/request/request_error.h"
#include "engine/store/heap.h"
#include "utils/containers/portability.h"

namespace {

// Error-table rows raised here.
enum : int {
    ERR_INVALID_OPTION_VALUE = 600,  // SQLCODE -201
    ERR_UNKNOWN_OPTION = 601,        // SQLCODE -200
};

// Copies n bytes and adds the terminator, so the source need not end in a NUL; for "abc" with n =
// 3 it allocates 4 bytes. The copy belongs to the entry that stores it and goes in free_entry.
char *heap_copy(const void *owner, const char *text, size_t n) {
    char *copy = static_cast<char *>(heap_alloc(owner, HEAP_TAG_MISC, n + 1));
    memcpy(copy, text, n);
    copy[n] = '\0';
    return copy;
}

// The entry must already be unlinked. Its name and text go first because the pointers to them live
// in the entry.
void free_entry(a_tuning_entry *e) {
    heap_free(e->name);
    if (e->text) heap_free(e->text);
    heap_free(e);
}

// For callers that already hold the lock: tuning_set removes an entry inside its own WriteGuard,
// where tuning_remove would ask for the same lock a second time.
void remove_unlocked(a_tuning_store *store, const char *name) {
    a_tuning_entry **link = tuning_find(store, name);
    if (!link) return;
    // The link is either the store's head or the next field of the entry before, so one assignment
    // unlinks the first entry as well as a later one.
    a_tuning_entry *e = *link;
    *link = e->next;
    free_entry(e);
}

// Holds the store's lock exclusively when it is the process-wide one.
class WriteGuard {
public:
    // The store must not be null, and its shared flag must stay as it is while the guard lives,
    // since the destructor tests it again to decide whether there is a lock to release.
    explicit WriteGuard(a_tuning_store *store) : store_(store) {
        if (store_->shared) tsk_rwlock_exclusive(&store_->lock);
    }
    ~WriteGuard() {
        if (store_->shared) tsk_rwlock_release(&store_->lock);
    }
    WriteGuard(const WriteGuard &) = delete;
    WriteGuard &operator=(const WriteGuard &) = delete;

private:
    a_tuning_store *store_;
};

// What a value node asks for.
enum class ValueKind { kSwitchOn, kRemove, kText, kInteger, kInvalid };

// A string constant or a one-part name: its text and length; false for
// any other node. A string written as adjacent pieces is one string.
bool node_text(const pa_Node *value, const char **text, size_t *length) {
    if (value->type == E_STRING || value->type == E_IDENT) {
        const pa_Constant *c = static_cast<const pa_Constant *>(value);
        if (c->text_flags & PA_TEXT_CHAINED) return false;
        *text = c->text;
        *length = c->text_len;
        return true;
    }
    if (value->type == E_COLUMN) {
        const pa_ColumnRef *r = static_cast<const pa_ColumnRef *>(value);
        // A qualified name such as a.b is refused. The text handed back points into the parse
        // tree, so whoever keeps it must copy it.
        if (r->qualifier || r->owner || !r->name) return false;
        *text = r->name;
        *length = strlen(r->name);
        return true;
    }
    return false;
}

// Sorts a value node into what tuning_set has to do. Text and length are filled in for a string or
// name and stay as the caller set them for NULL, an integer or a missing node.
ValueKind classify(const pa_Node *value, const char **text, size_t *length) {
    if (!value) return ValueKind::kInvalid;
    if (value->type == E_NULL) return ValueKind::kRemove;
    if (value->type == E_INTEGER) return ValueKind::kInteger;
    if (!node_text(value, text, length)) return ValueKind::kInvalid;
    // The length is compared first, so only the whole word counts: "on" makes a switch, while
    // "ONE" has length 3, fails both tests and becomes a text.
    if (*length == 2 && txt_nicmp(*text, "ON", 2) == 0) return ValueKind::kSwitchOn;
    if (*length == 3 && txt_nicmp(*text, "OFF", 3) == 0) return ValueKind::kRemove;
    if (memchr(*text, '\0', *length)) return ValueKind::kInvalid;  // a name is kept as a C text
    return ValueKind::kText;
}

}  // namespace

a_tuning_store::a_tuning_store() { tsk_rwlock_init(&lock); }

// Entries are heap blocks without destructors, so they have to be freed through tuning_clear.
a_tuning_store::~a_tuning_store() { tuning_clear(this); }

a_tuning_store *tuning_process_store() {
    // The initializer of a function-local static runs once even when several threads arrive
    // together, and shared is set inside it, so no caller can see the store while it would still
    // skip the lock.
    static a_tuning_store *store = [] {
        a_tuning_store *s = new a_tuning_store();
        s->shared = true;
        return s;
    }();
    return store;
}

a_tuning_store *tuning_connection_store(Connection *c) {
    if (!c->tuning) c->tuning = new a_tuning_store();
    return c->tuning;
}

void tuning_connection_close(Connection *c) {
    delete c->tuning;
    // Cleared so that a second close does nothing and a later tuning_connection_store makes a new
    // store instead of using the freed one.
    c->tuning = nullptr;
}

bool tuning_is_internal_name(const char *name) {
    if (!name) return false;
    for (const char *n : kTuningNames)
        if (txt_icmp(n, name) == 0) return true;
    return false;
}

// Answers the address of the pointer to the entry, not the entry itself, so that remove_unlocked
// can unlink without a second walk. A null store or name counts as not found.
a_tuning_entry **tuning_find(a_tuning_store *store, const char *name) {
    if (!store || !name) return nullptr;
    for (a_tuning_entry **link = &store->head; *link; link = &(*link)->next)
        if (txt_icmp((*link)->name, name) == 0) return link;
    return nullptr;
}

// The kind decides, not the value: a parameter set to the integer 1 still answers 0 here.
int tuning_flag_is_set(a_tuning_store *store, const char *name) {
    if (!store) return 0;
    TuningReadGuard guard(store);
    a_tuning_entry **link = tuning_find(store, name);
    return link && (*link)->kind == TUNING_SWITCH ? 1 : 0;
}

// The value is copied out while the guard is held, so it stays good even if the entry is changed
// or freed right afterwards.
int tuning_get_int(a_tuning_store *store, const char *name, int32_t *out) {
    if (!store) return 0;
    TuningReadGuard guard(store);
    a_tuning_entry **link = tuning_find(store, name);
    if (!link || (*link)->kind != TUNING_INTEGER) return 0;
    *out = (*link)->integer;
    return 1;
}

// Hands out the entry's own text and takes no lock itself; the pointer ends with the next set or
// remove of that name.
const char *tuning_get_text(a_tuning_store *store, const char *name) {
    a_tuning_entry **link = tuning_find(store, name);
    return link && (*link)->kind == TUNING_TEXT ? (*link)->text : nullptr;
}

// The store and name must not be null, as both are used without a test when the entry is missing.
a_tuning_entry *tuning_find_or_add(a_tuning_store *store, const char *name) {
    if (a_tuning_entry **link = tuning_find(store, name)) return *link;
    a_tuning_entry *e = static_cast<a_tuning_entry *>(heap_alloc(store->owner, HEAP_TAG_TUNING_ENTRY, sizeof *e));
    e->name = heap_copy(store->owner, name, strlen(name));
    e->kind = TUNING_NEW;
    e->integer = 0;
    e->text = nullptr;
    e->next = store->head;
    // Linked last, once every field has a value, so the list holds no entry with unset pointers.
    store->head = e;
    return e;
}

void tuning_remove(a_tuning_store *store, const char *name) {
    WriteGuard guard(store);
    remove_unlocked(store, name);
}

void tuning_clear(a_tuning_store *store) {
    WriteGuard guard(store);
    while (a_tuning_entry *e = store->head) {
        // The head moves on before the entry is freed, so the loop reads nothing from freed
        // memory.
        store->head = e->next;
        free_entry(e);
    }
}

// Checks the name and the value before it touches the store, which is what leaves the store
// unchanged on an error. Then it takes the lock once and either removes the entry or overwrites it
// in place.
int tuning_set(a_tuning_store *store, const char *name, const pa_Node *value) {
    if (!tuning_is_internal_name(name)) {
        err_raise(ERR_UNKNOWN_OPTION, name ? name : "");
        return 0;
    }
    const char *text = nullptr;
    size_t length = 0;
    const ValueKind kind = classify(value, &text, &length);
    if (kind == ValueKind::kInvalid) {
        err_raise(ERR_INVALID_OPTION_VALUE, "<expression>");
        return 0;
    }
    // The value's text belongs to the parse tree, so the store needs its own copy. Making it here
    // keeps the allocation outside the lock.
    char *copy = kind == ValueKind::kText ? heap_copy(store->owner, text, length) : nullptr;
    WriteGuard guard(store);
    if (kind == ValueKind::kRemove) {
        remove_unlocked(store, name);
        return 1;
    }
    a_tuning_entry *e = tuning_find_or_add(store, name);
    // Any old text goes whatever the new kind is. For a switch or an integer copy is null, so the
    // next assignment keeps the rule that only a text entry has a text.
    if (e->text) heap_free(e->text);
    e->text = copy;
    if (kind == ValueKind::kSwitchOn) {
        e->kind = TUNING_SWITCH;
        e->integer = 0;
    } else if (kind == ValueKind::kInteger) {
        e->kind = TUNING_INTEGER;
        // The cast holds because classify answers kInteger for an E_INTEGER node alone.
        e->integer = static_cast<const pa_IntegerLeaf *>(value)->value;
    } else {
        e->kind = TUNING_TEXT;
        e->integer = 0;
    }
    return 1;
}

// For a null or unshared store the member stays null, and the destructor then has nothing to
// release.
TuningReadGuard::TuningReadGuard(a_tuning_store *store) : store_(store && store->shared ? store : nullptr) {
    if (store_) tsk_rwlock_shared(&store_->lock);
}

TuningReadGuard::~TuningReadGuard() {
    if (store_) tsk_rwlock_release(&store_->lock);
}
