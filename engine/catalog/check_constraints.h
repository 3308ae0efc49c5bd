// CHECK constraints: one record per constraint (its constraint id, name and
// condition text) seen as ICheck, the lists of a table's (type "T") or a
// column's (type "C") constraints loaded from ISYSCONSTRAINT and ISYSCHECK,
// and the parse of each condition afresh for every use (nothing parsed is
// kept in the record).
//
// A list is built newest first: loading walks the catalog rows in order and
// puts each new record at the front, so the list ends in reverse catalog
// order. Lists are built under the owning table's light lock and changed
// afterwards only by statements that hold the table exclusively.
#pragma once

#include <stdint.h>

#include <string>

class Database;
class TableDef;
struct pa_Statement;

class ICheck {
public:
    virtual ICheck *NextCheck() = 0;
    virtual uint32_t TextLength() = 0;
    virtual ~ICheck() = default;
    virtual void DeleteThis() = 0;
};

enum : char { CONSTRAINT_TABLE_CHECK = 'T', CONSTRAINT_COLUMN_CHECK = 'C' };

struct a_check_spec final : public ICheck {
    // name and text may be none (a NULL value): a check without a name, or
    // with no condition.
    a_check_spec(uint32_t constraint_id, const char *name, const char *text);
    ICheck *NextCheck() override { return next; }
    uint32_t TextLength() override { return has_text ? uint32_t(text.size()) : 0; }
    void DeleteThis() override { delete this; }

    a_check_spec *next = nullptr;
    bool has_name = false, has_text = false;
    std::string name, text;
    uint32_t constraint_id = 0;  // 0: not yet in the catalog
    uint32_t mark = 0;           // non-zero: skipped by a column's parse
};

// Loads every constraint of the type whose ref_object_id is object_id onto
// the front of the list; answers how many were added (a constraint whose
// ISYSCHECK row is missing is left out).
uint32_t cat_check_load(Database *db, a_check_spec **list, char constraint_type, uint64_t object_id);
// A check with constraint id 0, no name and the text at the front (nothing
// for no text).
void cat_check_add_unnamed(a_check_spec **list, const char *text);
// The constraint's name, or none.
const char *cat_check_name(const a_check_spec *check);
// Steps *cursor to the next check (the first when none), skipping marked
// ones when column is set, and parses its kept text, which reads as a CHECK
// clause ("check (condition)", the form the unparser prints a CHECK item
// in), with the parser's check-constraint entry; the parse root (in the
// request heap given) in *parsed, its record the CHECK item, none at the end
// of the list; the item carries the check's constraint id. A text that does
// not parse answers false with its status code in *status.
// Stores the check's constraint id in a parse root that is a CHECK item.
void cat_check_mark_parsed(pa_Statement *root, const a_check_spec *check);
bool cat_check_next_parsed(a_check_spec **cursor, pa_Statement **parsed, a_check_spec *list, bool column,
                           const void *heap, int *status);
// Deletes every check of the list; the list is empty afterwards.
void cat_check_destroy_list(a_check_spec **list);

// The table's own CHECK constraints, loaded on first use under its light
// lock (never for catalog tables).
a_check_spec *cat_table_checks(TableDef *def);
