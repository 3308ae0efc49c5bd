// The store of internal tuning parameters ("internal options"): small lists
// of named entries that change how sorting, hashing, parallel exchange,
// version purging and the optimizer behave, for diagnosis and tuning. There
// is one process-wide store (the user PUBLIC's) and one per connection; a
// temporary option statement sets or removes entries through tuning_set,
// and engine code reads them by name as a switch or as an integer with a
// default of its own.
//
// Only the parameters named in tuning_names.txt exist: tuning_set refuses
// any other name. Names compare without case (ASCII letters folded); a name
// occurs at most once in a store; new entries go to the front.
//
// Locking: a connection's store is used only by that connection's worker
// and takes no lock. The process-wide store is read by every worker while
// one statement changes it: its readers take its lock shared and its
// writers exclusively, so a reader never meets an entry half changed or
// freed under it. Texts of the process-wide store are read through
// TuningReadGuard.
#pragma once

#include <stdint.h>

#include "utils/tasking/rwlock.h"

struct pa_Node;
class Connection;

enum : uint16_t { HEAP_TAG_TUNING_ENTRY = 557 };

// Entry kinds.
enum : int32_t {
    TUNING_SWITCH = 0,   // set on
    TUNING_INTEGER = 1,  // integer holds the value
    TUNING_TEXT = 2,     // text holds a heap copy of the value
    TUNING_NEW = 3,      // just created, no value yet
};

// One parameter (heap tag 557, in the store owner's heap).
struct a_tuning_entry {
    a_tuning_entry *next;
    char *name;  // heap copy
    int32_t kind;
    int32_t integer;
    char *text;  // kind TUNING_TEXT only, else none
};

struct a_tuning_store {
    a_tuning_entry *head = nullptr;
    // The owner whose heap holds the entries (none: the running worker's
    // shared heap).
    const void *owner = nullptr;
    // The process-wide store: every access takes lock.
    bool shared = false;
    TaskRwLock lock;

    a_tuning_store();
    ~a_tuning_store();
    a_tuning_store(const a_tuning_store &) = delete;
    a_tuning_store &operator=(const a_tuning_store &) = delete;
};

// The process-wide store (made on first use, never freed).
a_tuning_store *tuning_process_store();
// The connection's store, made on first use; tuning_connection_close frees
// it with its entries (called when the connection goes).
a_tuning_store *tuning_connection_store(Connection *c);
void tuning_connection_close(Connection *c);

// True when engine code reads a parameter of that name (case-insensitive).
bool tuning_is_internal_name(const char *name);

// The link that points to the entry with that name, or none. For the
// process-wide store the caller holds its lock.
a_tuning_entry **tuning_find(a_tuning_store *store, const char *name);
// 1 when the entry exists and is a switch.
int tuning_flag_is_set(a_tuning_store *store, const char *name);
// When the entry exists and is an integer: stores its value and answers 1;
// else answers 0 and leaves *out alone.
int tuning_get_int(a_tuning_store *store, const char *name, int32_t *out);
// The text of a text entry, else none. For the process-wide store the
// caller holds a TuningReadGuard while it uses the text.
const char *tuning_get_text(a_tuning_store *store, const char *name);
// The entry, created (kind TUNING_NEW) at the front when missing. For the
// process-wide store the caller holds its lock exclusively.
a_tuning_entry *tuning_find_or_add(a_tuning_store *store, const char *name);
// Unlinks the entry and frees its name, its text and the entry itself;
// nothing when there is none.
void tuning_remove(a_tuning_store *store, const char *name);
// Frees every entry.
void tuning_clear(a_tuning_store *store);

// Sets a parameter from its value as the statement gave it, a parse-tree
// constant or name: 'ON' (any case) makes a switch, 'OFF' removes the
// entry, another string makes a text entry, an integer an integer entry,
// NULL removes the entry. Anything else (an expression, a number beyond
// 32 bits) raises error 600 with "<expression>"; a name engine code does
// not read raises error 601 with the name. Answers 1 on success, 0 when it
// raised (the store is then unchanged).
int tuning_set(a_tuning_store *store, const char *name, const pa_Node *value);

// Holds the process-wide store's lock shared (nothing for another store).
class TuningReadGuard {
public:
    explicit TuningReadGuard(a_tuning_store *store);
    ~TuningReadGuard();
    TuningReadGuard(const TuningReadGuard &) = delete;
    TuningReadGuard &operator=(const TuningReadGuard &) = delete;

private:
    a_tuning_store *store_;
};
