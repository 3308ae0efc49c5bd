// Procedure variable scopes and row variables (see proc_variables.h).
#include "engine/procs/proc_variables.h"

#include <string.h>

#include <mutex>
#include <unordered_map>

#include "engine/build/dfe_build_heap.h"
#include "engine/build/dfe_variables.h"
#include "engine/build/option_snapshot.h"
#include "engine/request/conn_settings.h"
#include "engine/request/connection.h"
#include "engine/request/request_context.h"
#include "engine/server/name_intern.h"
#include "engine/values/row.h"
#include "engine/values/value.h"

namespace {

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
    if (context->Options() == nullptr || context->OptionsGeneration() != settings_generation(c))
        context->TakeOptions(c);
}

Connection *connection_of(const a_request *request) { return request != nullptr ? request->connection : nullptr; }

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
    for (dfm_Variable &v : vars_) val_release(v.value);
}

dfm_Variable *proc_VariableScope::Declare(const void *name, int32_t level, int domain) {
    vars_.emplace_back();
    dfm_Variable &v = vars_.back();
    v.name = name;
    v.level = level;
    val_init(v.value);
    v.value.domain = uint8_t(domain);
    return &v;
}

void proc_VariableScope::DropFrom(int32_t level) {
    for (auto it = vars_.begin(); it != vars_.end();) {
        if (it->level < level) {
            ++it;
            continue;
        }
        if (lastFound == &*it) lastFound = nullptr;
        val_release(it->value);
        it = vars_.erase(it);
    }
}

dfm_Variable *proc_VariableScope::Find(const void *name) {
    ++searches_;
    for (auto it = vars_.rbegin(); it != vars_.rend(); ++it) {
        if (it->name == name && it->level == currentLevel) {
            lastFound = &*it;
            return lastFound;
        }
    }
    return nullptr;
}

proc_Context::~proc_Context() {
    while (rowVariables != nullptr) {
        dfm_RowVariable *r = rowVariables;
        rowVariables = r->next;
        delete r;
    }
    if (options_ != nullptr) optsnap_release(options_);
    if (heap_ != 0) heap_destroy(&heap_);
}

void proc_Context::TakeOptions(const Connection *connection) {
    if (heap_ == 0) heap_create(&heap_, HEAP_KIND_PLAIN);
    const void *anchor = reinterpret_cast<const void *>(heap_);
    if (options_ != nullptr) {
        optsnap_release(options_);
        heap_delete(options_);
    }
    options_ = static_cast<a_option_snapshot *>(heap_new(anchor, HEAP_TAG_OPTION_SNAPSHOT, sizeof(a_option_snapshot)));
    optsnap_clear_mask(options_);
    optsnap_take(options_, connection, anchor);
    optionsGeneration_ = settings_generation(connection);
}

void proc_Context::AddRowVariable(uint32_t key, uint16_t subkey, dfv_Row *row) {
    auto *r = new dfm_RowVariable;
    r->key = key;
    r->subkey = subkey;
    r->row = row;
    r->next = rowVariables;
    rowVariables = r;
}

void proc_Context::RemoveRowVariable(uint32_t key, uint16_t subkey) {
    for (dfm_RowVariable **at = &rowVariables; *at != nullptr; at = &(*at)->next) {
        if ((*at)->key == key && (*at)->subkey == subkey) {
            dfm_RowVariable *r = *at;
            *at = r->next;
            delete r;
            return;
        }
    }
}

ProcContextScope::ProcContextScope(a_request *request, proc_Context *context) : request_(request) {
    take_options_if_stale(context, connection_of(request));
    std::lock_guard<std::mutex> hold(g_lock);
    auto &t = current_table();
    auto it = t.find(request);
    previous_ = it != t.end() ? it->second : nullptr;
    t[request] = context;
}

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

dfm_Variable *var_scope_find_text(proc_VariableScope *scope, const char *text) {
    if (scope == nullptr) return nullptr;
    const void *identity = name_identity(text);
    return identity != nullptr ? scope->Find(identity) : nullptr;
}
