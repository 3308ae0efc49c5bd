// Procedure variable scopes and row variables, as far as compiled
// expressions and name lookups read them: a context per running procedure
// holding its declared variables by nesting level and its row variables (a
// trigger's old and new rows) by key, made current for a request while the
// procedure runs. The byte-code machine reads them through its own view
// (engine/machine/dfm_variables.h), which this layer implements.
//
// A variable is found by its interned name's identity at the scope's
// current level or at level 0 (the connection's level, visible at every
// level), the current level's first; a block's end drops the variables of
// its level and deeper. While the scope's substitute list is active, a
// lookup searches only it. A batch's positional parameters (@p0, @p1, ...)
// are level-0 variables found by number through their groups of 32. A
// context belongs to one request and is used by one worker at a time; the
// table of current contexts is shared and locked.
#pragma once

#include <stdint.h>

#include <list>
#include <vector>

#include "engine/machine/dfm_variables.h"
#include "engine/store/heap.h"

struct a_request;
struct a_option_snapshot;
class Connection;
struct InternedName;
class dfv_Row;

class proc_VariableScope final : public dfm_VariableScope {
public:
    proc_VariableScope() = default;
    ~proc_VariableScope() override;
    proc_VariableScope(const proc_VariableScope &) = delete;
    proc_VariableScope &operator=(const proc_VariableScope &) = delete;
    // A new NULL variable of the domain at the level (0 the connection's).
    dfm_Variable *Declare(const void *name, int32_t level, int domain);
    // The same under the name text, interned in the current database's
    // names; the variable holds the reference until it goes. None without a
    // database.
    dfm_Variable *DeclareText(const char *text, int32_t level, int domain);
    // Drops the variables declared at `level` and deeper (a block ends); 0
    // drops every variable, the positional parameters with them.
    void DropFrom(int32_t level);
    // The variable of that identity: the substitute list's alone while it
    // is active, else the one at currentLevel, else the one at level 0.
    dfm_Variable *Find(const void *name) override;
    uint32_t Searches() const { return searches_; }

    // The substitute variables (diagnostic tracing's replacements for a
    // procedure's variables): while the list is active, lookups search only
    // it. Switching it forgets the last-found entry.
    dfm_Variable *AddSubstitute(const void *name, int domain);
    void SetSubstitutesActive(bool active);
    bool SubstitutesActive() const { return substitutes_active_; }
    void ClearSubstitutes();
    // The active list's variable of that identity, or none.
    dfm_Variable *FindSubstitute(const void *name);

    // Positional parameters: the next one (@p followed by the count so far)
    // declared at level 0 with the value's domain and a copy of it; none
    // after raising 564 when a level-0 variable of that name exists, or
    // without a database. Groups of 32 consecutive numbers keep the last
    // declared of each.
    dfm_Variable *DeclarePositional(const a_value &value);
    uint16_t PositionalCount() const { return positional_count_; }
    // A new statement begins: the next positional lookup releases the
    // parameters the previous statement's lookups passed (those numbered
    // from the low mark to below the highest number found).
    void SetPositionalReleasePending() { release_pending_ = true; }
    // The positional parameter the text names (@p and a decimal number
    // below the count, nothing after it), found by its group, when its
    // identity is `name`; none otherwise. Answers none, and releases
    // nothing, when there are no positional parameters.
    dfm_Variable *FindPositional(const char *text, const void *name);
    // Releases the positional parameters still declared and their groups.
    void DropPositional();

private:
    struct Entry {
        dfm_Variable var;
        InternedName *held = nullptr;  // the reference DeclareText took
    };
    using Iter = std::list<Entry>::iterator;
    struct PositionalGroup {
        uint16_t first = 0, last = 0;
        Iter last_var;  // vars_.end() once that variable went
        bool has_last = false;
    };
    dfm_Variable *FindDeclared(const void *name);
    Iter Release(Iter at);
    void ReleaseLevelZero(const void *name);
    void ReleasePositionals(uint32_t from, uint32_t to);

    std::list<Entry> vars_;  // in declaration order; addresses stay put
    std::list<dfm_Variable> substitutes_;
    bool substitutes_active_ = false;
    std::vector<PositionalGroup> groups_;
    uint16_t positional_count_ = 0;
    uint16_t low_mark_ = 0, high_mark_ = 0;
    bool release_pending_ = false;
    uint32_t searches_ = 0;
};

class proc_Context final : public dfm_ProcContext {
public:
    proc_Context() { scope = &variables; }
    ~proc_Context();
    proc_Context(const proc_Context &) = delete;
    proc_Context &operator=(const proc_Context &) = delete;
    // The row stays the caller's; the entry goes with RemoveRowVariable or
    // the context.
    void AddRowVariable(uint32_t key, uint16_t subkey, dfv_Row *row);
    void RemoveRowVariable(uint32_t key, uint16_t subkey);

    // The context's own option snapshot, taken from its connection when the
    // context is made current for a request of it and taken afresh after
    // each refresh of that connection's options (the old one released and
    // freed); none before the context was first made current.
    const a_option_snapshot *Options() const { return options_; }
    // Releases the snapshot held and takes a new one from the connection
    // (the defaults for none), its read mask cleared.
    void TakeOptions(const Connection *connection);
    // The refresh count of the connection's settings the snapshot was
    // taken at.
    uint32_t OptionsGeneration() const { return optionsGeneration_; }

    proc_VariableScope variables;

private:
    a_heap_handle heap_ = 0;  // the snapshot and its texts
    a_option_snapshot *options_ = nullptr;
    uint32_t optionsGeneration_ = 0;
};

// Makes the context current for the request for a block (a procedure's
// run); the previous one (an outer procedure's) is current again at its end.
// Either one, made current, first retakes its option snapshot when it has
// none or its connection's options were refreshed since it took it.
class ProcContextScope {
public:
    ProcContextScope(a_request *request, proc_Context *context);
    ~ProcContextScope();
    ProcContextScope(const ProcContextScope &) = delete;
    ProcContextScope &operator=(const ProcContextScope &) = delete;

private:
    a_request *request_;
    proc_Context *previous_;
};

// The variable of the interned name in the scope: the substitute list's
// alone while it is active; else, at level 0 with positional parameters,
// the positional parameter of that name; else the variable at the scope's
// current level or at level 0; none when absent.
dfm_Variable *var_scope_find(proc_VariableScope *scope, const InternedName *name);
// The same by name text: the substitute list is searched with the text
// itself (a text no name of the database's equals finds none there); else
// the text is interned in the current database's names for the lookup and
// the reference dropped before returning, so texts equal under the
// database's collation for names find one variable. None without a current
// database.
dfm_Variable *var_scope_find_text(proc_VariableScope *scope, const char *text);

// The current request's context (none outside a procedure).
proc_Context *proc_current_context();
// Answers the machine's variable reads from the current request's context.
void proc_install_variable_services();
// Has the connection's option refresh (conn_refresh_settings) retake the
// option snapshot of every context current for a request of it.
void proc_install_option_refresh();
// Gives the builder the names' identities (dfe_set_variable_names) by the
// current database's names, so identifiers in the statements of a running
// procedure name its variables.
void proc_install_variable_names();
