// Procedure variable scopes and row variables (see proc_variables.h).
#include "engine/procs/proc_variables.h"

#include <stdio.h>
#include <string.h>

#include <iterator>

#include <mutex>
#include <unordered_map>

#include "engine/build/dfe_build_heap.h"
#include "engine/build/dfe_variables.h"
#include "engine/build/option_snapshot.h"
#include "engine/request/conn_settings.h"
#include "engine/request/connection.h"
#include "engine/request/request_context.h"
#include "engine/request/request_error.h"
#include "engine/server/name_intern.h"
#include "engine/values/row.h"
#include "engine/values/value.h"

namespace {

enum : int { ERR_VARIABLE_EXISTS = 564 };
// Parameter n lies in group n / 32, so FindPositional steps back at most 31 entries from a group's
// last one: @p70 is in group 2, whose first number is 64.
enum : uint32_t { POSITIONAL_GROUP_SIZE = 32 };

// Guards the table of current contexts. It is not recursive, so code running under it must not
// call context_of or build a ProcContextScope.
std::mutex g_lock;
std::unordered_map<a_request *, proc_Context *> &current_table() {
    static std::unordered_map<a_request *, proc_Context *> table;
    return table;
}

proc_Context *context_of(a_request *request) {
    if (request == nullptr) return nullptr;
    std::lock_guard<std::mutex> hold(g_lock);
    auto &t = current_table();
    auto it = t.find(request);
    return it != t.end() ? it->second : nullptr;
}

// A plain function returning the base type, because the machine's hook takes a pointer to that
// signature and not to proc_current_context's.
dfm_ProcContext *current_for_machine() { return proc_current_context(); }

// The refresh count of the connection's settings as they stand (0 before
// they were first built; never builds them, which would run the refresh).
uint32_t settings_generation(const Connection *c) {
    return c != nullptr && c->settings ? c->settings->generation : 0;
}

// A context being made current takes its snapshot when it has none or the
// connection's options changed since.
void take_options_if_stale(proc_Context *context, const Connection *c) {
    if (context == nullptr) return;
    // Tests for a different count, not a smaller one, so a context moved to a connection with a
    // lower count also retakes its snapshot.
    if (context->Options() == nullptr || context->OptionsGeneration() != settings_generation(c))
        context->TakeOptions(c);
}

Connection *connection_of(const a_request *request) { return request != nullptr ? request->connection : nullptr; }

// Reaches just the contexts in the table. An outer procedure's context, displaced by an inner one,
// is not there; its count falls behind and ~ProcContextScope retakes its snapshot when it becomes
// current again.
void refresh_options(Connection *c) {
    std::lock_guard<std::mutex> hold(g_lock);
    for (auto &entry : current_table())
        if (connection_of(entry.first) == c) entry.second->TakeOptions(c);
}

// The identity of a name text: the canonical entry of the name equal to it
// in the current database's names. A name no one interned has none, and no
// variable bears it (a declaration holds its name's reference), so nothing
// is interned for a look-up.
const void *name_identity(const char *text) {
    if (text == nullptr) return nullptr;
    InternedName *name = name_find(text, strlen(text));
    if (name == nullptr) return nullptr;
    const void *identity = name->canonical;
    nametab_release(name);
    return identity;
}
const dfe_VariableNames kDatabaseNames = {name_identity};

}  // namespace

proc_VariableScope::~proc_VariableScope() {
    // With the groups gone first, Release has none to scan or update for each variable.
    groups_.clear();
    for (Iter it = vars_.begin(); it != vars_.end();) it = Release(it);
    ClearSubstitutes();
}

// Appends without looking for a duplicate: of two variables with the same name and level,
// FindDeclared meets the later one first. The returned address holds until the entry is released,
// since list nodes do not move.
dfm_Variable *proc_VariableScope::Declare(const void *name, int32_t level, int domain) {
    vars_.emplace_back();
    dfm_Variable &v = vars_.back().var;
    v.name = name;
    v.level = level;
    val_init(v.value);
    v.value.domain = uint8_t(domain);
    return &v;
}

dfm_Variable *proc_VariableScope::DeclareText(const char *text, int32_t level, int domain) {
    InternedName *name = text != nullptr ? name_intern(text, strlen(text)) : nullptr;
    if (name == nullptr) return nullptr;
    dfm_Variable *v = Declare(name->canonical, level, domain);
    // Declare has just appended the entry, so back() is it. Release gives this reference back;
    // entries made by Declare alone keep null here and own no reference.
    vars_.back().held = name;
    return v;
}

// Clears what points at the entry, lastFound and a group's last_var, before erasing it, as both
// would dangle. Returns the following entry so that loops can erase while walking.
proc_VariableScope::Iter proc_VariableScope::Release(Iter at) {
    if (lastFound == &at->var) lastFound = nullptr;
    for (PositionalGroup &g : groups_)
        if (g.has_last && g.last_var == at) g.has_last = false;
    val_release(at->var.value);
    if (at->held != nullptr) nametab_release(at->held);
    return vars_.erase(at);
}

void proc_VariableScope::DropFrom(int32_t level) {
    // Has to go with the variables at level 0: it also resets the count and the marks, so the next
    // positional parameter is @p0 again. For level 2 it is skipped, and variables of levels 0 and
    // 1 stay.
    if (level <= 0) DropPositional();
    for (Iter it = vars_.begin(); it != vars_.end();) {
        if (it->var.level < level)
            ++it;
        else
            it = Release(it);
    }
}

// Walks from the newest declaration back. A match at the current level ends the walk, while one at
// level 0 is just remembered, since an older entry may still match the current level. With
// currentLevel 2, a variable of level 1 is passed over. A miss leaves lastFound as it was.
dfm_Variable *proc_VariableScope::FindDeclared(const void *name) {
    dfm_Variable *connection_level = nullptr;
    for (auto it = vars_.rbegin(); it != vars_.rend(); ++it) {
        dfm_Variable &v = it->var;
        if (v.name != name) continue;
        if (v.level == currentLevel) {
            lastFound = &v;
            return lastFound;
        }
        if (v.level == 0 && connection_level == nullptr) connection_level = &v;
    }
    if (connection_level != nullptr) lastFound = connection_level;
    return connection_level;
}

dfm_Variable *proc_VariableScope::Find(const void *name) {
    // Counts the lookups that come this far; var_scope_find answers substitutes and positional
    // hits without passing here.
    ++searches_;
    if (substitutes_active_) return FindSubstitute(name);
    return FindDeclared(name);
}

dfm_Variable *proc_VariableScope::AddSubstitute(const void *name, int domain) {
    substitutes_.emplace_back();
    dfm_Variable &v = substitutes_.back();
    v.name = name;
    val_init(v.value);
    v.value.domain = uint8_t(domain);
    return &v;
}

void proc_VariableScope::SetSubstitutesActive(bool active) {
    substitutes_active_ = active;
    // lastFound may point at a declared variable, which must not answer for a name while the
    // substitutes are active.
    lastFound = nullptr;
}

void proc_VariableScope::ClearSubstitutes() {
    for (dfm_Variable &v : substitutes_) val_release(v.value);
    substitutes_.clear();
    SetSubstitutesActive(false);
}

dfm_Variable *proc_VariableScope::FindSubstitute(const void *name) {
    if (!substitutes_active_ || name == nullptr) return nullptr;
    for (dfm_Variable &v : substitutes_)
        if (v.name == name) return &v;
    return nullptr;
}

dfm_Variable *proc_VariableScope::DeclarePositional(const a_value &value) {
    // The count is 16 bits wide and would wrap to 0, so @p65534 is the last that can be declared;
    // past it the result is null with no error raised.
    if (positional_count_ == UINT16_MAX) return nullptr;
    char text[16];
    snprintf(text, sizeof text, "@p%u", unsigned(positional_count_));
    InternedName *name = name_intern(text, strlen(text));
    if (name == nullptr) return nullptr;
    for (const Entry &e : vars_) {
        if (e.var.level == 0 && e.var.name == name->canonical) {
            nametab_release(name);
            err_raise1(ERR_VARIABLE_EXISTS, text);
            return nullptr;
        }
    }
    dfm_Variable *v = Declare(name->canonical, 0, value.domain);
    vars_.back().held = name;
    val_copy(v->value, value);
    // The number is the count before this declaration, so numbers 0, 32, 64 open groups 0, 1, 2,
    // which keeps number / 32 a valid index into groups_.
    const uint16_t number = positional_count_++;
    if (number % POSITIONAL_GROUP_SIZE == 0) {
        groups_.emplace_back();
        groups_.back().first = number;
    }
    PositionalGroup &g = groups_.back();
    g.last = number;
    g.last_var = std::prev(vars_.end());
    g.has_last = true;
    return v;
}

// The level-0 variable of that identity: a positional parameter (no other
// level-0 variable shares its name), never a same-named variable of a block.
void proc_VariableScope::ReleaseLevelZero(const void *name) {
    for (auto it = vars_.rbegin(); it != vars_.rend(); ++it) {
        if (it->var.name == name && it->var.level == 0) {
            // A reverse iterator's base() is the entry after the one it denotes, so the step by
            // one yields this entry itself. The walk must end here, because the erase invalidates
            // it.
            Release(std::next(it).base());
            return;
        }
    }
}

// The positional parameters numbered from `from` up to below `to`, each
// released by its name (already gone ones are skipped).
void proc_VariableScope::ReleasePositionals(uint32_t from, uint32_t to) {
    char text[16];
    for (uint32_t n = from; n < to; ++n) {
        snprintf(text, sizeof text, "@p%u", unsigned(n));
        // A declared parameter holds a reference to its name, so a name not found means no such
        // parameter is left; interning it would add a name for nothing.
        InternedName *name = name_find(text, strlen(text));
        if (name == nullptr) continue;
        ReleaseLevelZero(name->canonical);
        nametab_release(name);
    }
}

dfm_Variable *proc_VariableScope::FindPositional(const char *text, const void *name) {
    if (positional_count_ == 0 || text == nullptr) return nullptr;
    if (text[0] != '@' || text[1] != 'p' || text[2] < '0' || text[2] > '9') return nullptr;
    uint32_t number = 0;
    for (const char *p = text + 2; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return nullptr;
        number = number * 10 + uint32_t(*p - '0');
        // Tested at each digit, so the number stays below 65535 before the next multiplication and
        // a long run of digits cannot overflow it.
        if (number >= positional_count_) return nullptr;
    }
    // Done only once the text has proved to be a positional name below the count, so other lookups
    // leave the release pending. If the last statement's highest hit was @p5 and the low mark 0,
    // @p0 to @p4 go, @p5 stays and the low mark becomes 5.
    if (release_pending_) {
        ReleasePositionals(low_mark_, high_mark_);
        release_pending_ = false;
        low_mark_ = high_mark_;
    }
    // Parameters below the low mark were released: their groups' stepping
    // would start from a record that went.
    if (number < low_mark_) return nullptr;
    const PositionalGroup &g = groups_[number / POSITIONAL_GROUP_SIZE];
    if (!g.has_last || number > g.last) return nullptr;
    Iter at = g.last_var;
    // Counts list entries back from the group's last: for @p40 with @p45 last, five steps. This
    // presumes that the parameters between them are adjacent in vars_.
    for (uint32_t steps = g.last - number; steps > 0; --steps) {
        if (at == vars_.begin()) return nullptr;
        --at;
    }
    // Catches a step count thrown off by other entries in between, and texts such as @p007, which
    // parses as 7 but is another name. var_scope_find then falls back to the search by identity.
    if (at->var.name != name) return nullptr;
    if (number > high_mark_) high_mark_ = uint16_t(number);
    return &at->var;
}

void proc_VariableScope::DropPositional() {
    // Needs the count and low mark as they stand, so it comes before their reset; numbers below
    // the low mark have already been released.
    ReleasePositionals(low_mark_, positional_count_);
    groups_.clear();
    positional_count_ = 0;
    low_mark_ = high_mark_ = 0;
    release_pending_ = false;
}

proc_Context::~proc_Context() {
    while (rowVariables != nullptr) {
        dfm_RowVariable *r = rowVariables;
        rowVariables = r->next;
        delete r;
    }
    // The snapshot lies in heap_, so it is released before the heap is destroyed. The rows of the
    // row variables are not freed, being the caller's.
    if (options_ != nullptr) optsnap_release(options_);
    if (heap_ != 0) heap_destroy(&heap_);
}

void proc_Context::TakeOptions(const Connection *connection) {
    // Created at the first snapshot and kept for the later ones, so a context never made current
    // has no heap.
    if (heap_ == 0) heap_create(&heap_, HEAP_KIND_PLAIN);
    const void *anchor = reinterpret_cast<const void *>(heap_);
    if (options_ != nullptr) {
        optsnap_release(options_);
        heap_delete(options_);
    }
    options_ = static_cast<a_option_snapshot *>(heap_new(anchor, HEAP_TAG_OPTION_SNAPSHOT, sizeof(a_option_snapshot)));
    optsnap_clear_mask(options_);
    optsnap_take(options_, connection, anchor);
    // take_options_if_stale compares this count with the connection's; left unset, it would make
    // the snapshot look stale each time the context becomes current.
    optionsGeneration_ = settings_generation(connection);
}

// Puts the entry at the front without a duplicate check, so for a repeated key and subkey the
// newest hides the older, and RemoveRowVariable takes the newest away first.
void proc_Context::AddRowVariable(uint32_t key, uint16_t subkey, dfv_Row *row) {
    auto *r = new dfm_RowVariable;
    r->key = key;
    r->subkey = subkey;
    r->row = row;
    r->next = rowVariables;
    rowVariables = r;
}

void proc_Context::RemoveRowVariable(uint32_t key, uint16_t subkey) {
    // Walks the links rather than the entries, so unlinking the head needs no special case.
    for (dfm_RowVariable **at = &rowVariables; *at != nullptr; at = &(*at)->next) {
        if ((*at)->key == key && (*at)->subkey == subkey) {
            dfm_RowVariable *r = *at;
            *at = r->next;
            delete r;
            return;
        }
    }
}

// The snapshot is brought up to date before the lock is taken, so the context is already current
// in its options when others can find it in the table.
ProcContextScope::ProcContextScope(a_request *request, proc_Context *context) : request_(request) {
    take_options_if_stale(context, connection_of(request));
    std::lock_guard<std::mutex> hold(g_lock);
    auto &t = current_table();
    auto it = t.find(request);
    previous_ = it != t.end() ? it->second : nullptr;
    t[request] = context;
}

// Restores what the constructor found, so scopes of one request must end in the reverse order of
// their start. With no previous context the entry is erased, leaving no key for a request that may
// go away.
ProcContextScope::~ProcContextScope() {
    take_options_if_stale(previous_, connection_of(request_));
    std::lock_guard<std::mutex> hold(g_lock);
    auto &t = current_table();
    if (previous_ != nullptr)
        t[request_] = previous_;
    else
        t.erase(request_);
}

proc_Context *proc_current_context() { return context_of(req_current()); }

void proc_install_variable_services() { dfm_currentProcContext = current_for_machine; }

void proc_install_option_refresh() { conn_set_refresh_hook(refresh_options); }

void proc_install_variable_names() { dfe_set_variable_names(&kDatabaseNames); }

dfm_Variable *var_scope_find(proc_VariableScope *scope, const InternedName *name) {
    if (scope == nullptr || name == nullptr) return nullptr;
    if (scope->SubstitutesActive()) return scope->FindSubstitute(name->canonical);
    // Positional parameters are tried first only at level 0; within a block the name goes to Find,
    // where a variable of the current level comes before them.
    if (scope->currentLevel == 0 && scope->PositionalCount() != 0) {
        dfm_Variable *v = scope->FindPositional(name->text, name->canonical);
        if (v != nullptr) return v;
    }
    return scope->Find(name->canonical);
}

dfm_Variable *var_scope_find_text(proc_VariableScope *scope, const char *text) {
    if (scope == nullptr || text == nullptr) return nullptr;
    const size_t length = strlen(text);
    if (scope->SubstitutesActive()) {
        InternedName *known = name_find(text, length);
        dfm_Variable *v = known != nullptr ? scope->FindSubstitute(known->canonical) : nullptr;
        nametab_release(known);
        return v;
    }
    InternedName *name = name_intern(text, length);
    if (name == nullptr) return nullptr;
    // The reference is held across the lookup, which reads the name's text and identity; the
    // variable found belongs to the scope and outlasts its release.
    dfm_Variable *v = var_scope_find(scope, name);
    nametab_release(name);
    return v;
}
