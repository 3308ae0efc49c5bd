// Procedure variable scopes and row variables, as far as compiled
// expressions read them: a context per running procedure holding its
// declared variables by nesting level and its row variables (a trigger's
// old and new rows) by key, made current for a request while the procedure
// runs. The byte-code machine reads them through its own view
// (engine/machine/dfm_variables.h), which this layer implements.
//
// A variable is found by its interned name's identity at exactly the level
// it was declared at; a block's end drops the variables of its level and
// deeper. A context belongs to one request and is used by one worker at a
// time; the table of current contexts is shared and locked.
#pragma once

#include <stdint.h>

#include <list>

#include "engine/machine/dfm_variables.h"
#include "engine/store/heap.h"

struct a_request;
struct a_option_snapshot;
class Connection;
class dfv_Row;

class proc_VariableScope final : public dfm_VariableScope {
public:
    ~proc_VariableScope() override;
    // A new NULL variable of the domain at the level (from 1).
    dfm_Variable *Declare(const void *name, int32_t level, int domain);
    // Drops the variables declared at `level` and deeper (a block ends).
    void DropFrom(int32_t level);
    dfm_Variable *Find(const void *name) override;
    uint32_t Searches() const { return searches_; }

private:
    std::list<dfm_Variable> vars_;  // addresses stay put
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

// The variable the name text names in the scope at its current level, or
// none: the text is looked up in the current database's names, so texts
// equal under the database's collation for names find one variable (its
// identity being the canonical entry); none without a current database.
// Nothing is interned for the look-up.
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
