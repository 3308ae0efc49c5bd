// Procedures as the statement passes use them: a procedure named by a
// parse-tree name opened into its stored body, the owner name a procedure
// has for a user, and a procedure call in FROM prepared for annotation
// (opened, its EXECUTE right checked, its arguments paired with its
// parameters, its result columns given to the reference, and its query
// given to the reference as its body when the call can be inlined).
//
// The statement passes sit below this folder and reach these through their
// own hooks (engine/semantic/procedure_hooks.h), which
// `proc_install_semantic_services` fills at the database start.
#pragma once

#include <stdint.h>

#include <atomic>
#include <string>
#include <utility>

struct AnnotationContext;
struct pa_Node;
struct pa_TableName;
struct pa_Statement;
class a_stored_procedure;

// The parsed name of a called procedure: up to four parts (server,
// database, owner, name), the first three possibly absent, and whether
// every part was a plain identifier.
struct proc_Reference {
    const char *server = nullptr;
    const char *database = nullptr;
    const char *owner = nullptr;
    const char *name = nullptr;
    bool plain = true;
};

// Clears the reference and fills its parts from a name node: a table-name
// record (a call in FROM), a column reference (owner or qualifier, name) or
// a member chain of identifiers (one to four parts, the last the name).
// Anything else, or more than four parts, leaves it not plain.
void proc_ref_init(proc_Reference *ref, const pa_Node *name);

// A procedure's stored body, as the statement passes read it: its catalog
// identity, its owner's user name and the root of its parsed definition (a
// CREATE PROCEDURE statement), counted: the opener releases it.
class proc_Body {
public:
    // Takes over the stored procedure's reference; counted from 1.
    proc_Body(a_stored_procedure *stored, std::string owner_name)
        : stored_(stored), owner_name_(std::move(owner_name)) {}
    proc_Body(const proc_Body &) = delete;
    proc_Body &operator=(const proc_Body &) = delete;
    uint32_t ProcId() const;
    int32_t Creator() const;
    const std::string &Name() const;
    const std::string &OwnerName() const { return owner_name_; }
    // The parsed CREATE PROCEDURE statement.
    const pa_Statement *Definition() const;
    void AddRef() { refs_.fetch_add(1); }
    void Release();

private:
    ~proc_Body();
    a_stored_procedure *stored_ = nullptr;
    std::string owner_name_;
    std::atomic<int32_t> refs_{1};
};

// The body of the procedure the reference names, for the current
// connection: none after raising 659 (a part that is not a plain
// identifier, or a name on another server), 560 (no such procedure) or 292
// (a definition without a body).
proc_Body *proc_body_open(const proc_Reference *ref);
// The same for a parse-tree name of one to four parts.
proc_Body *proc_body_open_by_name(const pa_Node *name);

// A heap copy of the user name of the owner the procedure called by `ref`
// has for the user (the user's own procedure of that name, else one of its
// groups'; with an owner written, that owner's), or null when none is found.
char *proc_owner_name(uint32_t user_id, const pa_TableName *ref, const void *heap);

// Prepares the procedure call of a FROM item for annotation: opens the
// procedure (a name without owner means the `owner_context` user's, or,
// -1, the checking user's), checks the EXECUTE right, pairs the call's
// arguments with the parameters (636, 482, 506), records the owner name on
// the reference when the options ask and none was written, and gives the
// reference its result columns. A call that can be inlined (the
// procedure's body is one query, it takes no parameters and the call lists
// no result-column types) gets a copy of that query as its body (flags
// 0x100 and 0x400, 0x200 cleared) and the procedure's owner as its owner
// context. 1, or 0 after raising the error.
int proc_prepare_from_call(AnnotationContext *context, void *heap, int32_t owner_context, pa_TableName *ref,
                           bool deferred_names);

// Fills the statement passes' procedure hooks (the database start).
void proc_install_semantic_services();
