// A running database with the catalog tables that the statistics, id
// counters, remote servers, dbspace objects, foreign keys and CHECK
// constraints read and write, each a published definition of its catalog id
// with its columns in catalog order and the indexes the lookups use, and
// the means to write and read their rows in a session.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/catalog/catalog_columns.h"
#include "engine/catalog/catalog_cursor.h"
#include "engine/catalog/column_def.h"
#include "engine/catalog/index_def.h"
#include "engine/server/name_intern.h"
#include "engine/table/blink.h"
#include "tests/engine/table_storage/table_fixture.h"

namespace catalog_test {

// Builds catalog table definitions by hand inside a test database and lets tests fill them row by
// row. SetUp starts the storage fixture, creates the name table, then sends each column list
// through make_published, which makes columns and indexes, puts the definition on the database's
// table chain, publishes it and notes it in made. insert later finds a definition by its id and
// writes one row through a catalog cursor. TearDown undoes this in reverse: pages, definitions,
// name table, storage. Column numbers tie the parts together, as index lists and inserted cells
// both address columns by position from 0.
enum : uint32_t {
    D_TINYINT = 2,
    D_SMALLINT = 3,
    D_USMALLINT = 4,
    D_INT = 5,
    D_UINT = 6,
    D_BIGINT = 7,
    D_UBIGINT = 8,
    D_CHAR = 14,
    D_VARCHAR = 15,
    D_VARBINARY = 22,
    D_TIMESTAMP = 27,
};

// The position in the list is the column number that indexes and cells use. A length of 0 means
// none is given, so the column keeps whatever length its domain code brought.
struct a_column_spec {
    const char *name;
    uint32_t domain;
    uint16_t length;
    bool nullable;
};

// Derived fixtures must call this SetUp and TearDown, since every definition depends on the
// database the storage base sets up.
class CatalogTables : public table_test::TableStorage {
protected:
    // The base comes first because db is used right after it. The name table is in place before
    // the first definition is made and outlives the last one.
    void SetUp() override {
        TableStorage::SetUp();
        db->names = nametab_create(db);
        make_catalog_tables();
    }
    void TearDown() override {
        for (TableDef *t : made) {
            // Pages are freed while the definition and its layout still exist, by a worker
            // attached to the database. The mask has just the bit of the running state. A failed
            // ASSERT_TRUE returns from the lambda alone, so the detach is skipped but the close
            // and release below still follow.
            on_worker([&] {
                ASSERT_TRUE(wrk_attach_database(db, 1u << DB_STATE_RUNNING));
                t->layout->FreeAllPages(t);
                wrk_detach_database();
            });
            // The close needs a live definition, so the fixture's reference is dropped only after
            // it.
            cat_table_close(t);
            t->Release();
        }
        made.clear();
        // The name table goes after the definitions but before the base teardown, while db is
        // still there. Clearing the pointer keeps that teardown from seeing a destroyed table.
        nametab_destroy(db->names);
        db->names = nullptr;
        TableStorage::TearDown();
    }

    // A published definition of the id with the columns and, for each list
    // of column numbers, an index (the first unique when first_unique).
    TableDef *make_published(uint32_t id, const char *name, const std::vector<a_column_spec> &cols,
                             const std::vector<std::vector<uint32_t>> &indexes, bool first_unique = true) {
        // The definition is completed in private: ids, columns and indexes are all set before it
        // joins the chain and is published, so a lookup by id finds it whole.
        TableDef *t = cat_table_new(db, 0, TABLE_TYPE_BASE, SERVER_TYPE_LOCAL, true);
        // Set before the chain insert below, which picks the chain from the same id; insert()
        // finds the table by it too.
        t->table_id = id;
        t->creator = cat_is_system_table_id(id) ? 0 : 1;
        // The offset gives each catalog id its own object id: id 1 would get 5001, id 2 would get
        // 5002.
        t->object_id = 5000 + id;
        cat_table_set_name(t, name);
        uint32_t nullable = 0;
        std::vector<a_column_def *> defs;
        for (size_t i = 0; i < cols.size(); i++) {
            // Column ids count from 1 while column numbers count from 0: the first column has id 1
            // and is defs[0].
            a_column_def *c = a_column_def::make_new(t, uint32_t(i + 1), cols[i].name, cols[i].nullable, nullptr,
                                                     cols[i].domain);
            if (cols[i].length) c->domain.length = cols[i].length;
            if (cols[i].nullable) nullable++;
            defs.push_back(c);
        }
        // Numbering waits until all columns are on the list. For ISYSFILE the counts come to 5
        // columns, 2 of them nullable (file_name and lob_map).
        t->NumberColumns();
        t->nullable_count = nullable;
        t->column_count = uint32_t(cols.size());
        // Physical index numbers start at 1 again for each table and rise with the list, so a
        // table's second index gets 2.
        int32_t phys = 1;
        for (size_t n = 0; n < indexes.size(); n++) {
            auto *def = new an_index;
            auto *ref = new an_index_ref;
            // The order of the numbers is the key order. Each must be below the number of columns,
            // as defs is read without a check.
            for (uint32_t c : indexes[n]) {
                an_index_column ic;
                ic.column = defs[c];
                ic.order = 1;
                def->columns.push_back(ic);
            }
            def->table = t;
            // Only the first index can be unique. ISYSFKEY, for example, is unique by foreign
            // table and index, while many of its rows may share one primary table.
            def->flags = uint8_t(INDEX_DEF_CREATED | (first_unique && n == 0 ? INDEX_DEF_UNIQUE : 0));
            def->kind = INDEX_KIND_OTHER;
            def->index_number = uint32_t(n + 1);
            cat_index_attach(ref, def);
            // Walks to the null link at the end, which is the head itself for the first index, so
            // the table's indexes stay in the order given.
            an_index_ref **at = &t->indexes;
            while (*at != nullptr) at = &(*at)->next;
            *at = ref;
            ref->physical = new BLink(ref, t, db, 0, phys++);
        }
        // The low bits of the id choose the chain. Getting t back shows that this very definition
        // was entered.
        EXPECT_EQ(db->catalog.chains[id & (TABLE_CHAIN_COUNT - 1)].Insert(t), t);
        cat_table_publish(t);
        made.push_back(t);
        return t;
    }

    void make_catalog_tables() {
        // The SYSTAB_ and similar constants serve as positions in these column lists, so adding or
        // moving a column here must agree with them or an index is built over the wrong column.
        systab = make_published(CATID_ISYSTAB, "ISYSTAB",
                                {{"table_id", D_UINT, 0, false},
                                 {"file_id", D_USMALLINT, 0, false},
                                 {"count", D_UBIGINT, 0, false},
                                 {"creator", D_UINT, 0, false},
                                 {"table_page_count", D_INT, 0, false},
                                 {"ext_page_count", D_INT, 0, false},
                                 {"commit_action", D_INT, 0, false},
                                 {"share_type", D_INT, 0, false},
                                 {"object_id", D_UBIGINT, 0, false},
                                 {"last_modified_at", D_TIMESTAMP, 0, true},
                                 {"table_name", D_VARCHAR, 128, false},
                                 {"table_type", D_TINYINT, 0, false},
                                 {"replicate", D_CHAR, 1, false},
                                 {"server_type", D_TINYINT, 0, false},
                                 {"tab_page_list", D_VARBINARY, 32767, true},
                                 {"ext_page_list", D_VARBINARY, 32767, true},
                                 {"pct_free", D_INT, 0, true},
                                 {"clustered_index_id", D_INT, 0, true},
                                 {"encrypted", D_CHAR, 1, false}},
                                {{SYSTAB_TABLE_ID}});
        // Unique as a pair: index ids may repeat across tables but not within one.
        make_published(CATID_ISYSIDX, "ISYSIDX",
                       {{"table_id", D_UINT, 0, false},
                        {"index_id", D_UINT, 0, false},
                        {"object_id", D_UBIGINT, 0, false},
                        {"phys_index_id", D_UINT, 0, true},
                        {"file_id", D_SMALLINT, 0, false},
                        {"index_category", D_TINYINT, 0, false},
                        {"unique", D_TINYINT, 0, false},
                        {"index_name", D_VARCHAR, 128, false},
                        {"not_enforced", D_CHAR, 1, false}},
                       {{SYSIDX_TABLE_ID, SYSIDX_INDEX_ID}});
        make_published(CATID_ISYSIDXCOL, "ISYSIDXCOL",
                       {{"table_id", D_UINT, 0, false},
                        {"index_id", D_UINT, 0, false},
                        {"sequence", D_USMALLINT, 0, false},
                        {"column_id", D_UINT, 0, false},
                        {"order", D_CHAR, 1, false},
                        {"primary_column_id", D_UINT, 0, true}},
                       {{SYSIDXCOL_TABLE_ID, SYSIDXCOL_INDEX_ID, SYSIDXCOL_COLUMN_ID}});
        make_published(CATID_ISYSFKEY, "ISYSFKEY",
                       {{"foreign_table_id", D_UINT, 0, false},
                        {"foreign_index_id", D_UINT, 0, false},
                        {"primary_table_id", D_UINT, 0, false},
                        {"primary_index_id", D_UINT, 0, false},
                        {"match_type", D_TINYINT, 0, false},
                        {"check_on_commit", D_CHAR, 1, false},
                        {"nulls", D_CHAR, 1, false}},
                       {{SYSFKEY_FOREIGN_TABLE_ID, SYSFKEY_FOREIGN_INDEX_ID}, {SYSFKEY_PRIMARY_TABLE_ID}});
        make_published(CATID_ISYSFILE, "ISYSFILE",
                       {{"file_id", D_USMALLINT, 0, false},
                        {"file_name", D_VARCHAR, 255, true},
                        {"dbspace_name", D_VARCHAR, 128, false},
                        {"store_type", D_TINYINT, 0, false},
                        {"lob_map", D_VARBINARY, 1024, true}},
                       {{SYSFILE_FILE_ID}, {SYSFILE_DBSPACE_NAME}});
        make_published(CATID_ISYSSERVER, "ISYSSERVER",
                       {{"srvid", D_UINT, 0, false},
                        {"srvname", D_VARCHAR, 128, false},
                        {"srvclass", D_VARCHAR, 30, false},
                        {"srvinfo", D_VARCHAR, 255, true},
                        {"srvreadonly", D_CHAR, 1, false}},
                       {{SYSSERVER_SRVID}, {SYSSERVER_SRVNAME}});
        externlogin = make_published(CATID_ISYSEXTERNLOGIN, "ISYSEXTERNLOGIN",
                                     {{"user_id", D_UINT, 0, false},
                                      {"srvid", D_UINT, 0, false},
                                      {"remote_login", D_VARCHAR, 128, true},
                                      {"remote_password", D_VARBINARY, 1024, true}},
                                     {{SYSEXTLOGIN_USER_ID, SYSEXTLOGIN_SRVID}});
        // The index leads with the server although capid is the first column, so one server's
        // capabilities lie together in key order.
        make_published(CATID_ISYSCAPABILITY, "ISYSCAPABILITY",
                       {{"capid", D_INT, 0, false}, {"srvid", D_UINT, 0, false}, {"capvalue", D_VARCHAR, 128, false}},
                       {{SYSCAP_SRVID, SYSCAP_CAPID}});
        make_published(CATID_ISYSCAPABILITYNAME, "ISYSCAPABILITYNAME",
                       {{"capid", D_INT, 0, false}, {"capname", D_VARCHAR, 128, false}},
                       {{SYSCAPNAME_CAPID}, {SYSCAPNAME_CAPNAME}});
        make_published(CATID_ISYSVIEW, "ISYSVIEW",
                       {{"view_object_id", D_UBIGINT, 0, false},
                        {"view_def", D_VARCHAR, 2000, false},
                        {"mv_build_type", D_TINYINT, 0, true},
                        {"mv_refresh_type", D_TINYINT, 0, true},
                        {"mv_use_in_optimization", D_CHAR, 1, true},
                        {"mv_last_refreshed_at", D_TIMESTAMP, 0, true},
                        {"mv_known_stale_at", D_TIMESTAMP, 0, true}},
                       {{SYSVIEW_VIEW_OBJECT_ID}});
        make_published(CATID_ISYSCONSTRAINT, "ISYSCONSTRAINT",
                       {{"constraint_id", D_UINT, 0, false},
                        {"constraint_type", D_CHAR, 1, false},
                        {"ref_object_id", D_UBIGINT, 0, false},
                        {"table_object_id", D_UBIGINT, 0, false},
                        {"constraint_name", D_VARCHAR, 128, true}},
                       {{SYSCONSTRAINT_CONSTRAINT_ID}, {SYSCONSTRAINT_REF_OBJECT_ID}});
        make_published(CATID_ISYSCHECK, "ISYSCHECK",
                       {{"check_id", D_UINT, 0, false}, {"check_defn", D_VARCHAR, 2000, false}},
                       {{SYSCHECK_CHECK_ID}});
    }

    // The user, user-type and procedure tables (not every test wants
    // these shapes).
    void make_user_and_procedure_tables() {
        // SetUp does not call this; a test must do so before it inserts into these tables. They
        // join made like the others, so TearDown needs nothing extra.
        make_published(CATID_ISYSUSER, "ISYSUSER",
                       {{"user_id", D_UINT, 0, false},
                        {"object_id", D_UBIGINT, 0, false},
                        {"user_name", D_VARCHAR, 128, false},
                        {"password", D_VARBINARY, 128, true}},
                       {{SYSUSER_USER_ID}});
        make_published(CATID_ISYSUSERTYPE, "ISYSUSERTYPE",
                       {{"type_id", D_USMALLINT, 0, false},
                        {"creator", D_UINT, 0, false},
                        {"domain_id", D_SMALLINT, 0, false},
                        {"nulls", D_CHAR, 1, false},
                        {"width", D_UINT, 0, false},
                        {"scale", D_SMALLINT, 0, false},
                        {"type_name", D_VARCHAR, 128, false},
                        {"default", D_VARCHAR, 255, true},
                        {"check", D_VARCHAR, 255, true}},
                       {{SYSUSERTYPE_TYPE_ID}});
        make_published(CATID_ISYSPROCEDURE, "ISYSPROCEDURE",
                       {{"proc_id", D_UINT, 0, false},
                        {"creator", D_UINT, 0, false},
                        {"object_id", D_UBIGINT, 0, false},
                        {"proc_name", D_VARCHAR, 128, false},
                        {"proc_defn", D_VARCHAR, 2000, true}},
                       {{SYSPROC_PROC_ID}});
        make_published(CATID_ISYSPROCPARM, "ISYSPROCPARM",
                       {{"proc_id", D_UINT, 0, false},
                        {"parm_id", D_USMALLINT, 0, false},
                        {"parm_type", D_SMALLINT, 0, false},
                        {"parm_mode_in", D_CHAR, 1, false},
                        {"parm_mode_out", D_CHAR, 1, false},
                        {"domain_id", D_SMALLINT, 0, false},
                        {"width", D_UINT, 0, false},
                        {"scale", D_SMALLINT, 0, false},
                        {"user_type", D_USMALLINT, 0, true},
                        {"parm_name", D_VARCHAR, 128, false}},
                       {{SYSPROCPARM_PROC_ID, SYSPROCPARM_PARM_ID}});
    }

    // Inserts one row: values by column number (a null pointer: NULL).
    struct a_cell {
        // INT and BIGINT read number, TEXT and BYTES read text, NUL reads neither. BYTES has no
        // short maker below, so a test spells such a cell out.
        enum Kind { INT, BIGINT, TEXT, BYTES, NUL } kind;
        int64_t number = 0;
        std::string text;
    };
    // The value is cut to 32 bits when stored, so -1 is passed on as 4294967295, the same bit
    // pattern. Wider values need B.
    static a_cell I(int64_t v) { return {a_cell::INT, v, ""}; }
    static a_cell B(int64_t v) { return {a_cell::BIGINT, v, ""}; }
    static a_cell S(const std::string &t) { return {a_cell::TEXT, 0, t}; }
    static a_cell N() { return {a_cell::NUL, 0, ""}; }
    // A cell's place in the list is its column number. Columns past the last cell are not set
    // here, and a list longer than the table's columns is not caught.
    void insert(uint32_t table_id, const std::vector<a_cell> &cells) {
        TableDef *t = cat_table_find_loaded(db, table_id);
        ASSERT_NE(t, nullptr);
        a_catalog_cursor *c = catcur_open_table(t);
        // Gives back the reference the lookup took; the one TearDown releases still holds the
        // definition while the cursor works.
        t->Release();
        for (uint32_t n = 0; n < cells.size(); n++) {
            const a_cell &v = cells[n];
            switch (v.kind) {
            case a_cell::INT: catcur_set_column_data(c, n, uint32_t(v.number)); break;
            case a_cell::BIGINT: {
                a_value x;
                val_init(x);
                // The 64-bit number travels as low and high halves: 4294967298 becomes 2 and 1.
                // The domain is taken from the column because signed and unsigned 64-bit columns
                // share this path.
                val_set_data(x, uint32_t(uint64_t(v.number)), uint32_t(uint64_t(v.number) >> 32),
                             int(t_domain(c, n)), false);
                catcur_set_column(c, n, x);
                break;
            }
            // Passed as a C string, so text ends at its first zero byte. BYTES passes the size as
            // well and keeps zeros: three bytes with a zero in the middle arrive as three there,
            // as one here.
            case a_cell::TEXT: catcur_set_column_string(c, n, v.text.c_str()); break;
            case a_cell::BYTES:
                catcur_set_column_bytes(c, n, reinterpret_cast<const uint8_t *>(v.text.data()),
                                        uint32_t(v.text.size()));
                break;
            case a_cell::NUL: catcur_set_column_null(c, n); break;
            }
        }
        // EXPECT rather than ASSERT, so a refused insert is reported and the cursor is still
        // freed.
        EXPECT_TRUE(catcur_insert_row(c, 1, 0)) << err_current_index();
        catcur_free(c);
    }

    // Counts along the column list to number n. In ISYSTAB, number 2 (count) gives 8; its last
    // number is 18, so 19 falls through to 7, the signed 64-bit code.
    static uint32_t t_domain(a_catalog_cursor *c, uint32_t n) {
        uint32_t i = 0;
        for (a_column_def *col = c->table->columns; col; col = col->next, i++)
            if (i == n) return col->domain.code;
        return 7;
    }
    // Holds one reference to each definition for the whole test.
    std::vector<TableDef *> made;
    // Shortcuts to two entries of made, without references of their own; they must not be used
    // after TearDown.
    TableDef *systab = nullptr, *externlogin = nullptr;
};

}  // namespace catalog_test
