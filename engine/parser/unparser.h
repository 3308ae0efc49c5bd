// The unparser: parse trees back into SQL text. What it prints is kept as
// the definition of views and procedures and parsed again later, so the
// text reads back as the same tree: words get one space between them,
// punctuation joins, output lines follow the source lines recorded in the
// nodes, and the comments kept with a statement are replayed where they
// stood. Quoting, escaping and spacing make sure that no literal, name or
// operator pair is read back as something else.
#pragma once

#include <stdint.h>

#include "engine/parser/parser.h"

class Connection;
class UTBufferedOStream;
struct pa_ColumnRef;

// What a caller in host-printer mode prints itself.
class pa_HostPrinter {
public:
    virtual ~pa_HostPrinter() = default;
    virtual void PrintHostVariable(UTBufferedOStream *out, int number) = 0;
    virtual void PrintNameReference(UTBufferedOStream *out, const pa_ColumnRef *reference) = 0;
};

// Roots: 0 statement list, 1 expression, 2 foreign-key action, 3 search
// condition, 4 CHECK constraint, 5 option setting, 6 statement list with
// notes around what only the server's own dialect has.
enum : uint32_t {
    PA_UNPARSE_STATEMENTS = 0,
    PA_UNPARSE_EXPRESSION = 1,
    PA_UNPARSE_FOREIGN_KEY_ACTION = 2,
    PA_UNPARSE_SEARCH_CONDITION = 3,
    PA_UNPARSE_CHECK = 4,
    PA_UNPARSE_OPTION_SETTING = 5,
    PA_UNPARSE_STATEMENTS_NOTED = 6,
};

// The text settings the caller gives besides the parse options.
enum : uint16_t { PA_DIALECT_SERVER = 0, PA_DIALECT_SECOND = 1, PA_DIALECT_PER_STATEMENT = 2 };
// stored_definition: the text is kept as an object's definition, so a
// GRANT's IDENTIFIED BY clause is printed (its stored password hashes);
// any other text (logs, traces, messages, descriptions) leaves the clause
// out, so no password, not even its hash, leaves the server through it.
struct pa_UnparseSettings {
    const pa_ParseOptions *options;  // quoted identifiers, backslash escapes
    uint16_t dialect;
    bool resolved_form;
    bool stored_definition;
};

// The root of kind 2: the trigger that carries out a foreign key's ON
// UPDATE or ON DELETE action on the child table. Each column pairs a parent
// key column with its foreign-key column and that column's default text.
struct pa_ReferentialColumn {
    const pa_ReferentialColumn *next;
    const char *parent_column;
    const char *column;
    const char *default_text;  // as written in the column's definition, or none
};
enum : int32_t { PA_REFACTION_UPDATE = 0, PA_REFACTION_DELETE = 1 };
struct pa_ReferentialAction {
    int32_t event;   // PA_REFACTION_*
    int32_t after;   // 1 AFTER, 0 BEFORE
    int32_t action;  // 0 CASCADE, 1 SET NULL, 2 SET DEFAULT
    int32_t key_changed;  // CASCADE: only rows whose key changed
    const char *parent_owner;
    const char *parent_name;
    const char *child_owner;
    const char *child_name;
    const pa_ReferentialColumn *columns;
};

enum : int { PA_STATUS_UNPARSE_ERROR = 534 };

// The catalog's answer to the owner lookup of table names printed without
// owner: the name (at most 128 bytes and its terminator) of the creator of
// the table or view the name resolves to for the connection, under the
// three lookup switches (views, materialized views and temporary tables may
// be found; the catalog answers none for a kind switched off). False when
// there is none; any error the lookup
// raised is then cleared by the unparser. Installed by the catalog; none
// installed prints no owner.
typedef bool (*pa_TableOwnerLookup)(Connection *connection, const char *server, const char *database,
                                    const char *name, bool first, bool second, bool third, char *owner);
// The name (as above) of the user the connection's permissions are checked
// against: the owner printed for an object a definition creates without
// one. False when there is none.
typedef bool (*pa_AuthorityUserLookup)(Connection *connection, char *owner);
void pa_set_owner_lookups(pa_TableOwnerLookup table_owner, pa_AuthorityUserLookup authority_user);

// Prints root (of the kind) into out. 1 when the status record holds 715
// afterwards; else 0 and the status holds the error (534 for a node or kind
// the printer does not know, 244 for a tree too deep for the stack), and
// out keeps what was written before it. In host-printer mode the host
// printer prints host variables and flagged name references; one-line mode
// turns every line end into one space. Nothing is allocated for the caller.
int pa_unparse(UTBufferedOStream *out, const void *heap, Connection *connection, pa_HostPrinter *host_printer,
               const pa_UnparseSettings *settings, pa_ParseStatus *status, const void *root, uint32_t kind,
               bool host_printer_mode, bool one_line, uint32_t option_count, const uint32_t *option_ids);
