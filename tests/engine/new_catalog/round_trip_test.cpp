// A created database's catalog tables and user tables made through the
// catalog, across a stop with its final checkpoint and a start: found by
// name, their definitions equal to those created, every index valid and
// kept by the writes after the start; a declared temporary table and its
// copy; indexes that cannot be made refused with the table left as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "engine/catalog/attribute_rows.h"
#include "engine/catalog/catalog_users.h"
#include "engine/catalog/catalog_columns.h"
#include "engine/catalog/catalog_cursor.h"
#include "engine/catalog/column_def.h"
#include "engine/catalog/db_history.h"
#include "engine/catalog/dbspace_maps.h"
#include "engine/catalog/id_counters.h"
#include "engine/catalog/index_def.h"
#include "engine/catalog/index_load.h"
#include "engine/catalog/name_cache.h"
#include "engine/catalog/physical_index.h"
#include "engine/catalog/table_create.h"
#include "engine/catalog/table_def.h"
#include "engine/ddl/catalog_init.h"
#include "engine/ddl/new_catalog.h"
#include "engine/request/connection.h"
#include "engine/request/request_context.h"
#include "engine/request/request_error.h"
#include "engine/server/database.h"
#include "engine/server/database_start.h"
#include "engine/store/database_file.h"
#include "engine/store/db_page.h"
#include "engine/store/fileset.h"
#include "engine/store/page_bitmap.h"
#include "engine/table/blink.h"
#include "engine/txn/worker_bind.h"
#include "engine/txn/worker_context.h"
#include "engine/values/user_def.h"
#include "engine/values/row.h"
#include "engine/values/user_def.h"
#include "tests/engine/database_life/life_support.h"
#include "tests/support/test_files.h"

namespace {

using namespace life_test;

// The domain numbers these tests hand to ddl_create_table and cat_table_new_column_typed for their
// integer and string columns; a string column also gives a width, as the 20 of "code" does.
enum : uint32_t { D_INT = 5, D_VARCHAR = 15 };
// The user every in_transaction connection runs as and the creator of most tables made here. A
// lookup by name for this user passes the list {kOwner, -1}, where -1 ends the list.
constexpr int32_t kOwner = 1;

// What a definition says of itself: its columns, and its indexes by
// reference and rank.
struct an_index_shape {
    std::string name;
    int32_t kind;
    // The two primary fields name the table and index a foreign key refers to. shape_of leaves
    // both 0 for an index of another kind, so they never make two such indexes differ.
    uint32_t number, unique, primary_table, primary_index;
    // The id of the physical tree, or -1 when the index reference has none. It takes part in the
    // comparison, so an index that came back from a start attached to another tree would count as
    // changed.
    int32_t physical;
    std::vector<std::pair<uint32_t, bool>> columns;  // column id, ascending
    bool operator==(const an_index_shape &o) const {
        return name == o.name && kind == o.kind && number == o.number && unique == o.unique &&
               primary_table == o.primary_table && primary_index == o.primary_index && physical == o.physical &&
               columns == o.columns;
    }
};
// A shape holds copies only, with no pointer into the TableDef. It therefore outlives the table's
// Release and the database's stop, which is what lets a test compare a definition from before a
// stop with one loaded after the next start.
struct a_table_shape {
    uint32_t id = 0;
    std::string name;
    int32_t creator = 0;
    std::vector<std::string> columns;  // name:domain:width:null
    // The outer vector has one entry per index reference and the inner one an entry for each index
    // definition chained on that reference. Both keep the order of the chains, so equality asks
    // for the same order as well as the same indexes.
    std::vector<std::vector<an_index_shape>> indexes;
    bool operator==(const a_table_shape &o) const {
        return id == o.id && name == o.name && creator == o.creator && columns == o.columns && indexes == o.indexes;
    }
};
// GoogleTest finds this function by its argument type and calls it to show both shapes when an
// EXPECT_EQ on them fails. The primary table and index of a foreign key are compared but not
// printed.
void PrintTo(const a_table_shape &t, std::ostream *os) {
    *os << t.id << " " << t.name << " (" << t.creator << "):";
    for (auto &c : t.columns) *os << " " << c;
    for (auto &r : t.indexes) {
        *os << " [";
        for (auto &i : r) {
            *os << " " << i.name << "/" << i.kind << "/" << i.number << "/" << i.unique << "/p" << i.physical;
            // A plus marks an ascending column and a minus a descending one, each before the
            // column id: parent_note, on the note descending and then the id ascending, prints "
            // -3 +1".
            for (auto &c : i.columns) *os << (c.second ? " +" : " -") << c.first;
        }
        *os << " ]";
    }
}

// Walks the column and index chains as they stand and loads nothing itself. A table that comes
// from the catalog therefore needs EnsureIndexesLoaded first, as find() does; otherwise its shape
// could lack indexes.
a_table_shape shape_of(TableDef *t) {
    a_table_shape s;
    s.id = t->table_id;
    // A std::string cannot be made from a null pointer, so a table without a name gets the empty
    // string here, and so does a nameless index further down.
    s.name = t->NameText() ? t->NameText() : "";
    s.creator = t->creator;
    for (const a_column_def *c = t->columns; c; c = c->next)
        s.columns.push_back(std::string(c->name()) + ":" + std::to_string(c->domain_code()) + ":" +
                            std::to_string(c->width()) + (c->allows_null() ? ":null" : ":not null"));
    for (const an_index_ref *r = t->indexes; r; r = r->next) {
        std::vector<an_index_shape> ref;
        for (const an_index *d = r->first; d; d = d->next) {
            // The values are listed in the member order of an_index_shape, so a member added there
            // in the middle needs its value here in the same place. The columns start empty and
            // are filled by the loop below.
            an_index_shape i{cat_index_def_name(d) ? cat_index_def_name(d) : "", d->kind, d->index_number, d->unique,
                             d->is_foreign() ? d->primary_table_id : 0, d->is_foreign() ? d->primary_index_id : 0,
                             r->physical ? r->physical->phys_index_id : -1, {}};
            for (const an_index_column &c : d->columns)
                i.columns.emplace_back(c.column ? c.column->column_id() : 0, c.ascending());
            ref.push_back(i);
        }
        s.indexes.push_back(ref);
    }
    return s;
}

// Rows of the table, counted by a table scan.
uint64_t rows_of(TableDef *t) {
    // Opens a cursor of its own with no key set, so each row is met once. catcur_fetch_next gives
    // 1 for each row, and the first other result ends the count.
    a_catalog_cursor *c = catcur_open_table(t);
    uint64_t n = 0;
    while (catcur_fetch_next(c) == 1) ++n;
    catcur_free(c);
    return n;
}

// Every tree of the table is valid and holds one entry per row.
void expect_valid_indexes(TableDef *t) {
    // The rows are counted from the table and not from a tree, so the number each tree is held to
    // below does not depend on the trees under test.
    const uint64_t rows = rows_of(t);
    for (an_index_ref *r = t->indexes; r; r = r->next) {
        // Each index reference must have its tree, and that tree must be a BLink. The ASSERT that
        // follows leaves only this helper, so a caller that must not go on has to ask
        // HasFatalFailure() itself.
        auto *tree = dynamic_cast<BLink *>(r->physical);
        ASSERT_NE(tree, nullptr) << t->NameText();
        a_blink_check check;
        // The callback for the keys does nothing, because all that is wanted comes back in check:
        // whether the tree is sound, the first words on what is wrong with it, and its number of
        // entries.
        tree->Validate(&check, [](void *, const a_blink_key &) {}, nullptr);
        EXPECT_TRUE(check.ok) << t->NameText() << ": " << check.problem;
        // A row whose key is null has an entry too. Of the first 400 child rows the 80 with an id
        // divisible by 5 have a null pid, and child_parent must still hold 400 entries.
        EXPECT_EQ(check.data_entries, rows) << t->NameText() << " index " << cat_index_def_name(r->first);
    }
}

// The catalog tables a new database is given, by id.
const std::vector<uint32_t> kCatalogIds = {1, 2, 3, 4, 5, 6, 7, 9, 50, 53, 55, 56, 57, 58, 60, 67};

// The fixture of all tests below. Each test starts and stops its database itself and does its
// catalog work inside in_transaction, which supplies the worker, connection and transaction that
// work needs; the static helpers expect to be called from there.
class NewCatalog : public ::testing::Test {
protected:
    void SetUp() override {
        db_set_catalog_seams(nullptr);
        // The directory carries the running test's name, so no two tests of this fixture share a
        // database file.
        dir = scratch_dir_in("newcat", ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // The blank in the file name is carried through create, stop and start, and one test
        // compares this whole path with the file name kept in the catalog.
        path = dir + "/round trip.odb";
    }
    // fn on a worker attached to the database, with a connection of the
    // owner inside a transaction that is committed afterwards.
    void in_transaction(Database *db, const std::function<void(Connection *)> &fn) {
        // The steps nest: attach the worker, create and bind a connection, begin a transaction,
        // and after fn undo them in the opposite order. The lambda captures fn and db by
        // reference, so both must stay alive until on_worker has run it.
        on_worker([&] {
            ASSERT_TRUE(wrk_attach_database(db, 1u << DB_STATE_RUNNING));
            Connection *c = conn_create_internal(2);
            ASSERT_NE(c, nullptr);
            wrk_bind_connection(wrk_current(), c);
            c->user_id = kOwner;
            c->transaction = vm_begin_transaction(db->version_manager, c->number);
            // A failed ASSERT inside fn returns from fn alone. The commit, the end of the locks
            // and the detach below still run, so a failed test leaves no open transaction behind
            // when its database is stopped.
            fn(c);
            // An error still pending after fn fails the test. A body that provokes an error on
            // purpose must therefore call err_clear itself before it returns, as the ambiguous
            // lookup and the refused indexes do.
            EXPECT_FALSE(err_pending()) << err_current_index();
            err_clear();
            vm_commit_transaction(db->version_manager, c->transaction);
            // The connection must not keep pointing at a transaction that has been committed. Next
            // its locks are let go, and it is unbound from the worker before Drop, so that the
            // worker never holds a dropped connection.
            c->transaction = nullptr;
            locks_end_transaction(&c->lock_state);
            wrk_bind_connection(wrk_current(), nullptr);
            Connection::Drop(c);
            wrk_detach_database();
        });
    }
    // The table of that name for the users (ended by -1), with its
    // indexes loaded; null with the status.
    static TableDef *find(const std::vector<int32_t> &users, const char *name, int *status) {
        // A table that is found comes back with a reference the caller has to Release. When the
        // result is null the status tells why, for example 276 for a name that two of the listed
        // users own.
        TableDef *t = cat_find_table_by_name(users.data(), name, false, false, status);
        if (t) {
            EXPECT_TRUE(t->EnsureIndexesLoaded()) << name;
        }
        return t;
    }
    // Cursor columns count from 0 while the column ids in index definitions count from 1: the code
    // is column 1 here and column 2 in parent_code. The note repeats every 17 ids, so an index on
    // it meets equal keys as well as nulls.
    static void insert_parent(TableDef *t, int32_t id, bool with_note) {
        a_catalog_cursor *c = catcur_create(t, 0);
        catcur_set_column_int(c, 0, id);
        catcur_set_column_string(c, 1, ("code" + std::to_string(id)).c_str());
        if (with_note)
            catcur_set_column_string(c, 2, ("note " + std::to_string(id % 17)).c_str());
        else
            catcur_set_column_null(c, 2);
        EXPECT_EQ(catcur_insert_row(c, 0, 0), 1) << err_current_index();
        catcur_free(c);
    }
    // A negative parent stands for a null foreign key. Any other value should be the id of a
    // parent row inserted earlier.
    static void insert_child(TableDef *t, int32_t id, int32_t parent, int32_t qty) {
        a_catalog_cursor *c = catcur_create(t, 0);
        catcur_set_column_int(c, 0, id);
        if (parent < 0)
            catcur_set_column_null(c, 1);
        else
            catcur_set_column_int(c, 1, parent);
        catcur_set_column_int(c, 2, qty);
        EXPECT_EQ(catcur_insert_row(c, 0, 0), 1) << err_current_index();
        catcur_free(c);
    }
    std::string dir, path;
    // Start switches left at their defaults and passed to every db_start, so that creating the
    // database and starting it later differ only in the run mode.
    DbStartSwitches sw;
};

// Shapes are recorded while the database is new, then compared after each of two starts. Rows are
// added in both rounds, so the second round also shows that what was written after a start
// survives the next stop.
TEST_F(NewCatalog, TablesAndIndexesComeBackAfterAStopAndAStart) {
    create_file(path);
    Database *db = nullptr;
    ASSERT_EQ(db_start("roundtrip", path.c_str(), sw, "YES", DB_RUN_CREATE, &db), 715);
    // Filled in the order parent, child, then the tables of kCatalogIds. The lookups after each
    // start must follow the same order, because the two lists are compared place by place.
    std::vector<a_table_shape> created;
    uint32_t parent_id = 0, child_id = 0;
    in_transaction(db, [&](Connection *conn) {
        // The parent: id, a unique code, a nullable note.
        int status = 0;
        TableDef *parent = ddl_create_table(conn, "parent", kOwner,
                                            {{"id", D_INT, 0, false}, {"code", D_VARCHAR, 20, false},
                                             {"note", D_VARCHAR, 40, true}},
                                            &status);
        ASSERT_NE(parent, nullptr) << status;
        parent_id = parent->table_id;
        // Rows before and after the indexes: each tree is built over the
        // rows there and kept by the later ones.
        for (int32_t i = 0; i < 150; ++i) insert_parent(parent, i, i % 3 != 0);
        // The primary key is built over the 150 rows already there, whose ids 0 to 149 are all
        // different. The key names the column by its id, 1, and asks for ascending order.
        a_new_index pk{"parent_pk", INDEX_KIND_PRIMARY, 0, {{1, true, 0}}};
        ASSERT_NE(ddl_create_index(parent, pk), nullptr) << err_current_index();
        a_new_index code{"parent_code", INDEX_KIND_OTHER, NEW_INDEX_UNIQUE, {{2, true, 0}}};
        ASSERT_NE(ddl_create_index(parent, code), nullptr) << err_current_index();
        // The note runs descending and the id ascending, so both directions are tried in one key.
        // Of the 150 rows present, 50 have no note (ids divisible by 3), and the rest share 17
        // texts, which is why the index may not be unique.
        a_new_index note{"parent_note", INDEX_KIND_OTHER, NEW_INDEX_NOT_UNIQUE, {{3, false, 0}, {1, true, 0}}};
        ASSERT_NE(ddl_create_index(parent, note), nullptr) << err_current_index();
        // These rows go into the table and all three trees, so each tree must end with 300
        // entries: 150 from its building and 150 from single inserts.
        for (int32_t i = 150; i < 300; ++i) insert_parent(parent, i, i % 4 != 0);

        // The child: its key, a foreign key to the parent, a quantity.
        TableDef *child = ddl_create_table(
            conn, "child", kOwner, {{"cid", D_INT, 0, false}, {"pid", D_INT, 0, true}, {"qty", D_INT, 0, false}},
            &status);
        ASSERT_NE(child, nullptr) << status;
        child_id = child->table_id;
        ASSERT_NE(ddl_create_index(child, {"child_pk", INDEX_KIND_PRIMARY, 0, {{1, true, 0}}}), nullptr);
        a_new_index fk{"child_parent", INDEX_KIND_FOREIGN, 0, {{2, true, 1}}};
        // The foreign key refers to the parent by its table id and to the parent's index number 0,
        // so the parent and its primary key have to exist before this point.
        fk.primary_table_id = parent_id;
        fk.primary_index_id = 0;
        ASSERT_NE(ddl_create_index(child, fk), nullptr) << err_current_index();
        ASSERT_NE(ddl_create_index(child, {"child_qty", INDEX_KIND_OTHER, NEW_INDEX_NOT_UNIQUE, {{3, false, 0}}}),
                  nullptr);
        // Every fifth child has no parent and the others point to ids below 300, all of which were
        // inserted above: child 7 has parent 7, child 301 has parent 1, child 300 has none. The
        // quantity takes 23 values, so child_qty holds many equal keys.
        for (int32_t i = 0; i < 400; ++i) insert_child(child, i, i % 5 == 0 ? -1 : i % 300, i % 23);

        // Two groups' tables of one name.
        for (int32_t owner : {5, 6}) {
            // A table name is unique only within its creator, so both calls must succeed. The pair
            // is used after the start to show an ambiguous lookup.
            TableDef *t = ddl_create_table(conn, "shared", owner, {{"x", D_INT, 0, false}}, &status);
            ASSERT_NE(t, nullptr);
            t->Release();
        }
        for (TableDef *t : {parent, child}) {
            expect_valid_indexes(t);
            created.push_back(shape_of(t));
            t->Release();
        }
        for (uint32_t id : kCatalogIds) {
            TableDef *t = cat_find_table(db, id, 0x20000, false, false);
            ASSERT_NE(t, nullptr) << id;
            EXPECT_TRUE(t->EnsureIndexesLoaded());
            created.push_back(shape_of(t));
            // Tables 1 and 2 are compared by shape like the others, but they are not held to
            // having exactly one index reference, and after the start their trees are not checked.
            if (id > 2) {
                EXPECT_EQ(created.back().indexes.size(), 1u) << id;
            }
            t->Release();
        }
    });
    // An ASSERT that failed inside the lambda has left only the lambda. Without this line the test
    // would go on to stop and restart the database and compare against an incomplete list.
    ASSERT_FALSE(HasFatalFailure());
    // Stop makes the final checkpoint that the next start reads from. Release then gives back the
    // reference db_start handed out; db is set anew by the next start.
    EXPECT_EQ(db->Stop(0, 0), 715);
    db->Release();

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(db_start("roundtrip", path.c_str(), sw, "YES", DB_RUN_NORMAL, &db), 715);
        in_transaction(db, [&](Connection *) {
            std::vector<a_table_shape> found;
            int status = 0;
            for (const char *name : {"parent", "child"}) {
                TableDef *t = find({kOwner, -1}, name, &status);
                ASSERT_NE(t, nullptr) << name << " " << status;
                EXPECT_EQ(status, CAT_ST_OK);
                found.push_back(shape_of(t));
                expect_valid_indexes(t);
                t->Release();
            }
            for (uint32_t id : kCatalogIds) {
                // The catalog's own tables are looked up as user 0, not as kOwner, using the name
                // that belongs to each id. The check that follows makes sure the name leads back
                // to that same id.
                TableDef *t = find({0, -1}, cat_system_table_name(id), &status);
                ASSERT_NE(t, nullptr) << id << " " << status;
                EXPECT_EQ(t->table_id, id);
                found.push_back(shape_of(t));
                if (id > 2) expect_valid_indexes(t);
                t->Release();
            }
            // The lists must be of equal length before the loop indexes both with one counter.
            // Only rows are added in a round, never columns or indexes, so the shapes from
            // creation hold for the second round too.
            ASSERT_EQ(found.size(), created.size());
            for (size_t i = 0; i < found.size(); ++i) EXPECT_EQ(found[i], created[i]);

            // A name two of the user's groups own is ambiguous; each owner
            // finds its own.
            EXPECT_EQ(find({7, 5, 6, -1}, "shared", &status), nullptr);
            EXPECT_EQ(status, 276);
            // Removes any error the ambiguous lookup left, since in_transaction fails the test for
            // one still pending at its end.
            err_clear();
            // The table was created as "shared", so this also shows that names are found without
            // regard to case. With user 6 alone in the list the name is no longer ambiguous.
            TableDef *own = find({6, -1}, "SHARED", &status);
            ASSERT_NE(own, nullptr);
            EXPECT_EQ(own->creator, 6);
            own->Release();

            // Writes after the start keep every index: more rows, keys
            // found through the indexes.
            TableDef *parent = find({kOwner, -1}, "parent", &status);
            TableDef *child = find({kOwner, -1}, "child", &status);
            ASSERT_NE(parent, nullptr);
            ASSERT_NE(child, nullptr);
            // Each round takes 100 fresh ids, 1000 to 1099 and then 1100 to 1199, so they clash
            // neither with the first 300 parents and 400 children nor with the other round's rows
            // in the primary keys.
            const int32_t base = 1000 + round * 100;
            for (int32_t i = base; i < base + 100; ++i) insert_parent(parent, i, i % 2 == 0);
            // Child i refers to parent i, which the loop just above inserted, so the parents have
            // to go in first.
            for (int32_t i = base; i < base + 100; ++i) insert_child(child, i, i, i % 7);
            expect_valid_indexes(parent);
            expect_valid_indexes(child);
            a_catalog_cursor *c = catcur_open_table(parent);
            // Keys the cursor on the id before the first fetch. In round 0 the key is 1042 and the
            // row must carry "code1042"; it was written after the start, so the tree has to have
            // taken it in.
            catcur_set_key(c, 0, uint32_t(base + 42));
            ASSERT_EQ(catcur_fetch_next(c), 1);
            EXPECT_EQ(catcur_get_cstring(c, 1), "code" + std::to_string(base + 42));
            catcur_free(c);
            parent->Release();
            child->Release();
        });
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_EQ(db->Stop(0, 0), 715);
        db->Release();
    }
}

// A temporary table is declared from a hand-filled row of the catalog's table of tables, given its
// columns one at a time, found by name, filled, and then copied for the connection.
TEST_F(NewCatalog, ADeclaredTemporaryTableIsFoundByNameAndCopied) {
    create_file(path);
    Database *db = nullptr;
    ASSERT_EQ(db_start("temps", path.c_str(), sw, "YES", DB_RUN_CREATE, &db), 715);
    in_transaction(db, [&](Connection *conn) {
        TableDef *systab = db->catalog.pinned[1];
        // The row has the layout of the pinned table 1 and describes the table to be declared. The
        // test owns it and deletes it after the declaration.
        dfv_RowValues *row = cat_table_new_row_values(systab);
        for (uint32_t n : {SYSTAB_CREATOR, SYSTAB_FILE_ID, SYSTAB_SERVER_TYPE}) {
            a_value *p = row->ValuePtr(n);
            // Picks the value for the column in hand: the creator is kOwner, the file is the
            // temporary dbspace, and the server type is 1.
            const uint32_t v = n == SYSTAB_CREATOR ? uint32_t(kOwner) : n == SYSTAB_FILE_ID ? DBSPACE_TEMPORARY : 1;
            val_set_data(*p, v, 0, p->domain, false);
        }
        row->SetColumnCString(SYSTAB_TABLE_NAME, "scratch");
        row->ValuePtr(SYSTAB_TABLE_NAME)->domain = 14;
        TableDef *decl = nullptr;
        ASSERT_EQ(cat_temp_table_declare(db, *row, &decl), CAT_ST_OK);
        delete row;
        ASSERT_NE(decl, nullptr);
        // The integer column goes in alone first, so that the two flag checks around the string
        // column show which of the two columns turns the flag on.
        ASSERT_NE(cat_table_new_column_typed(decl, 1, "k", D_INT, 0, 0, false), nullptr);
        EXPECT_FALSE(decl->flags_a & TAB_A_LOB_INDEX) << "no string column yet";
        ASSERT_NE(cat_table_new_column_typed(decl, 2, "v", D_VARCHAR, 10, 0, true), nullptr);
        EXPECT_TRUE(decl->flags_a & TAB_A_LOB_INDEX) << "the string column's long values are indexed";
        // Runs once all columns are in and before the first row is written, so that the cursor
        // below can address them by place.
        cat_table_renumber_columns(decl);
        int status = 0;
        const int32_t users[] = {kOwner, -1};
        TableDef *t = cat_find_table_by_name(users, "SCRATCH", false, false, &status);
        EXPECT_EQ(status, CAT_ST_OK);
        // The lookup must give the very object that was declared, not another definition of the
        // same name. It adds a reference, so t is released on its own and decl stays usable until
        // its own Release.
        EXPECT_EQ(t, decl);
        if (t) t->Release();
        for (int32_t i = 0; i < 50; ++i) {
            a_catalog_cursor *c = catcur_create(decl, 0);
            catcur_set_column_int(c, 0, i);
            catcur_set_column_string(c, 1, std::to_string(i).c_str());
            EXPECT_EQ(catcur_insert_row(c, 0, 0), 1);
            catcur_free(c);
        }
        EXPECT_EQ(rows_of(decl), 50u);
        // The copy is put on the connection's list of temporary tables. It must have a table id of
        // its own and the same two columns, while the 50 rows stay with the declared table.
        TableDef *copy = cat_temp_table_copy(decl, false, &conn->temp_tables);
        ASSERT_NE(copy, nullptr);
        EXPECT_NE(copy->table_id, decl->table_id);
        EXPECT_EQ(copy->column_count, 2u);
        EXPECT_EQ(rows_of(copy), 0u) << "a copy of the shape has rows of its own";
        copy->Release();
        decl->Release();
    });
    EXPECT_EQ(db->Stop(0, 0), 715);
    db->Release();
}

// One table with one good index is offered five index definitions that must be refused. After each
// refusal the shape and the tree are checked, and a stop and start then show that nothing of the
// refused ones was stored.
TEST_F(NewCatalog, AnIndexThatCannotBeMadeLeavesTheTableAsItWas) {
    create_file(path);
    Database *db = nullptr;
    ASSERT_EQ(db_start("refusals", path.c_str(), sw, "YES", DB_RUN_CREATE, &db), 715);
    a_table_shape shape;
    in_transaction(db, [&](Connection *conn) {
        int status = 0;
        TableDef *t = ddl_create_table(conn, "dups", kOwner, {{"a", D_INT, 0, false}, {"b", D_INT, 0, true}}, &status);
        ASSERT_NE(t, nullptr);
        for (int32_t i = 0; i < 20; ++i) {
            a_catalog_cursor *c = catcur_create(t, 0);
            // Column a gets each of 0 to 9 twice, which rules out any unique index on it. Column b
            // gets 0 to 19 once each.
            catcur_set_column_int(c, 0, i % 10);
            catcur_set_column_int(c, 1, i);
            EXPECT_EQ(catcur_insert_row(c, 0, 0), 1);
            catcur_free(c);
        }
        // With a good index in place, each refusal can be checked against a tree that existed
        // before it, not only against an empty index list.
        ASSERT_NE(ddl_create_index(t, {"dups_b", INDEX_KIND_OTHER, NEW_INDEX_NOT_UNIQUE, {{2, true, 0}}}), nullptr);
        const a_table_shape before = shape_of(t);
        // Each case has one cause. Column b holds neither duplicates nor nulls, so a primary key
        // on it can be refused only because the column allows null; column id 3 does not exist in
        // a table of two columns.
        struct a_case {
            const char *what;
            a_new_index wanted;
        } cases[] = {
            {"duplicate keys", {"dups_pk", INDEX_KIND_PRIMARY, 0, {{1, true, 0}}}},
            {"unique over duplicates", {"dups_a", INDEX_KIND_OTHER, NEW_INDEX_UNIQUE, {{1, true, 0}}}},
            {"no such column", {"dups_c", INDEX_KIND_OTHER, NEW_INDEX_NOT_UNIQUE, {{3, true, 0}}}},
            {"a nullable key column", {"dups_pk", INDEX_KIND_PRIMARY, 0, {{2, true, 0}}}},
            {"no columns", {"dups_none", INDEX_KIND_OTHER, NEW_INDEX_NOT_UNIQUE, {}}},
        };
        for (const a_case &k : cases) {
            SCOPED_TRACE(k.what);
            EXPECT_EQ(ddl_create_index(t, k.wanted), nullptr);
            EXPECT_TRUE(err_pending());
            // Clearing the error here makes the next case's err_pending speak for that case alone,
            // and leaves none pending for in_transaction to report.
            err_clear();
            // Catches a refused index that stayed on the table's chain, even one without a tree,
            // because each index reference is part of the shape.
            EXPECT_EQ(shape_of(t), before);
            expect_valid_indexes(t);
        }
        shape = before;
        t->Release();
    });
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(db->Stop(0, 0), 715);
    db->Release();
    // The refused indexes left no rows behind: the table loads as it was.
    ASSERT_EQ(db_start("refusals", path.c_str(), sw, "YES", DB_RUN_NORMAL, &db), 715);
    in_transaction(db, [&](Connection *) {
        int status = 0;
        TableDef *t = find({kOwner, -1}, "dups", &status);
        ASSERT_NE(t, nullptr) << status;
        EXPECT_EQ(shape_of(t), shape);
        expect_valid_indexes(t);
        t->Release();
    });
    EXPECT_EQ(db->Stop(0, 0), 715);
    db->Release();
}

// ---- the first rows of a new catalog ----

// Every object id the catalog rows of a table hold in that column (-1 left
// out), as (id, source) pairs.
void collect_object_ids(TableDef *t, uint32_t column, int type, std::vector<std::pair<uint64_t, int>> *out) {
    a_catalog_cursor *c = catcur_open_table(t);
    while (catcur_fetch_next(c) == 1) {
        // The id is read as signed, so a stored -1 turns into 64 one bits when made unsigned. That
        // is the value the next line leaves out.
        const uint64_t id = uint64_t(catcur_get_int64(c, column));
        if (id != ~uint64_t(0)) out->emplace_back(id, type);
    }
    catcur_free(c);
}

// The tables', indexes' and users' object ids: all different, each with
// its ISYSOBJECT row of its kind, and no ISYSOBJECT row without an object.
void expect_unique_object_ids(Database *db) {
    std::vector<std::pair<uint64_t, int>> ids;
    // Gives each source table, the column of its object ids and the kind its ISYSOBJECT rows must
    // show. A catalog table with object ids of its own has to be added here, or its object rows
    // would count as belonging to no object.
    const struct {
        uint32_t table, column;
        int type;
    } sources[] = {{CATID_ISYSTAB, SYSTAB_OBJECT_ID, OBJECT_KIND_FIRST},
                   {CATID_ISYSIDX, SYSIDX_OBJECT_ID, OBJECT_KIND_INDEX},
                   {CATID_ISYSUSER, SYSUSER_OBJECT_ID, OBJECT_KIND_USER}};
    for (const auto &src : sources) {
        TableDef *t = cat_find_table(db, src.table, 0x20000, false, false);
        ASSERT_NE(t, nullptr) << src.table;
        collect_object_ids(t, src.column, src.type, &ids);
        t->Release();
    }
    std::map<uint64_t, int> kinds;
    // emplace inserts nothing when the id is already a key and says so in second. An id used twice
    // is thus reported whether both uses are in one table or, say, one is a table and the other an
    // index.
    for (auto &[id, type] : ids) EXPECT_TRUE(kinds.emplace(id, type).second) << "object id " << id << " twice";
    TableDef *objects = cat_find_table(db, CATID_ISYSOBJECT, 0x20000, false, false);
    ASSERT_NE(objects, nullptr);
    a_catalog_cursor *c = catcur_open_table(objects);
    size_t rows = 0;
    while (catcur_fetch_next(c) == 1) {
        ++rows;
        const uint64_t id = uint64_t(catcur_get_int64(c, 0));
        auto it = kinds.find(id);
        ASSERT_NE(it, kinds.end()) << "an object row of no object: " << id;
        EXPECT_EQ(int(catcur_get_int(c, 2)), it->second) << id;
        EXPECT_EQ(catcur_get_int(c, 1), 1u) << id;
    }
    catcur_free(c);
    // The loop showed that every row has its object. The equal counts show the reverse, that no
    // object lacks its row, as long as no id has two rows.
    EXPECT_EQ(rows, kinds.size());
    expect_valid_indexes(objects);
    objects->Release();
}

// Checks the rows a new database begins with, then follows the object id counter through new
// tables and indexes, across a start, and past two refused requests.
TEST_F(NewCatalog, TheFirstUsersTheMainDbspaceAndAnObjectRowForEveryObject) {
    create_file(path);
    Database *db = nullptr;
    ASSERT_EQ(db_start("firstrows", path.c_str(), sw, "YES", DB_RUN_CREATE, &db), 715);
    uint64_t largest = 0;
    in_transaction(db, [&](Connection *conn) {
        // SYS, the DBA user and the group PUBLIC, with their ids.
        a_catalog_cursor *c = cat_catalog_cursor(db, CATID_ISYSUSER);
        ASSERT_NE(c, nullptr);
        std::vector<std::pair<uint32_t, std::string>> users;
        while (catcur_fetch_next(c) == 1) {
            users.emplace_back(catcur_get_int(c, SYSUSER_USER_ID), catcur_get_cstring(c, SYSUSER_USER_NAME));
            EXPECT_TRUE(catcur_is_null(c, SYSUSER_PASSWORD));
        }
        catcur_free(c);
        // The rows are compared in the order the scan gives them, without sorting, so the test
        // also fixes the order SYS, DBA, PUBLIC.
        EXPECT_EQ(users, (std::vector<std::pair<uint32_t, std::string>>{
                             {USER_ID_SYS, "SYS"}, {USER_ID_DBA, "DBA"}, {USER_ID_PUBLIC, "PUBLIC"}}));
        // The DBA user is PUBLIC's one member.
        c = cat_catalog_cursor(db, CATID_ISYSGROUP);
        ASSERT_NE(c, nullptr);
        std::vector<std::pair<uint32_t, uint32_t>> members;
        while (catcur_fetch_next(c) == 1)
            members.emplace_back(catcur_get_int(c, SYSGROUP_GROUP_ID), catcur_get_int(c, SYSGROUP_GROUP_MEMBER));
        catcur_free(c);
        EXPECT_EQ(members, (std::vector<std::pair<uint32_t, uint32_t>>{{USER_ID_PUBLIC, USER_ID_DBA}}));
        // The main dbspace: the database file itself.
        c = cat_catalog_cursor(db, CATID_ISYSFILE);
        ASSERT_NE(c, nullptr);
        ASSERT_EQ(catcur_fetch_next(c), 1);
        EXPECT_EQ(catcur_get_int(c, SYSFILE_FILE_ID), 0u);
        EXPECT_STREQ(catcur_get_cstring(c, SYSFILE_FILE_NAME), path.c_str());
        EXPECT_STREQ(catcur_get_cstring(c, SYSFILE_DBSPACE_NAME), "system");
        EXPECT_TRUE(catcur_is_null(c, SYSFILE_LOB_MAP));
        // The second fetch must find nothing: a new database has the row of its main file and no
        // other.
        EXPECT_EQ(catcur_fetch_next(c), 0);
        catcur_free(c);
        expect_unique_object_ids(db);
        // A table and its indexes made now take ids of their own.
        int status = 0;
        TableDef *t = ddl_create_table(conn, "things", kOwner, {{"id", D_INT, 0, false}, {"n", D_INT, 0, true}},
                                       &status);
        ASSERT_NE(t, nullptr) << status;
        ASSERT_NE(ddl_create_index(t, {"things_pk", INDEX_KIND_PRIMARY, 0, {{1, true, 0}}}), nullptr);
        ASSERT_NE(ddl_create_index(t, {"things_n", INDEX_KIND_OTHER, NEW_INDEX_NOT_UNIQUE, {{2, true, 0}}}), nullptr);
        // Taken after the table and both its indexes were made. The counter holds the last id
        // given out, and the two indexes came after the table, so it must be above the table's own
        // id.
        largest = db->catalog.id_counters.Get(ID_COUNTER_OBJECT);
        EXPECT_GT(largest, t->object_id);
        t->Release();
        expect_unique_object_ids(db);
    });
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(db->Stop(0, 0), 715);
    db->Release();
    // After a start the counter goes on from the largest object id kept.
    ASSERT_EQ(db_start("firstrows", path.c_str(), sw, "YES", DB_RUN_NORMAL, &db), 715);
    // Read before anything new is made, so the value can come only from what the start found in
    // the database.
    EXPECT_EQ(db->catalog.id_counters.Get(ID_COUNTER_OBJECT), largest);
    in_transaction(db, [&](Connection *conn) {
        int status = 0;
        TableDef *t = ddl_create_table(conn, "later", kOwner, {{"id", D_INT, 0, false}}, &status);
        ASSERT_NE(t, nullptr) << status;
        // The table takes the first id after the restored counter and its primary key the next
        // one, which leaves the counter at largest + 2.
        EXPECT_EQ(t->object_id, largest + 1);
        ASSERT_NE(ddl_create_index(t, {"later_pk", INDEX_KIND_PRIMARY, 0, {{1, true, 0}}}), nullptr);
        t->Release();
        expect_unique_object_ids(db);
        // One call has a kind that is refused and the other a good kind with 0 as its last
        // argument. Both must return 0, and the counter check after them shows that no number was
        // used up.
        EXPECT_EQ(cat_alloc_object_id(db, 17, 1), 0u);
        EXPECT_EQ(cat_alloc_object_id(db, OBJECT_KIND_INDEX, 0), 0u);
        EXPECT_EQ(db->catalog.id_counters.Get(ID_COUNTER_OBJECT), largest + 2) << "a refused id advances nothing";
    });
    EXPECT_EQ(db->Stop(0, 0), 715);
    db->Release();
}

// The authorities of the first users, and grants written as rows, are what
// the users' catalog and the permission layer the start installs answer,
// after a stop and a start too.
TEST_F(NewCatalog, AuthoritiesAndGrantsAreReadAfterAStart) {
    create_file(path);
    Database *db = nullptr;
    ASSERT_EQ(db_start("grants", path.c_str(), sw, "YES", DB_RUN_CREATE, &db), 715);
    ASSERT_EQ(user_permission_layer(), cat_permission_layer());
    constexpr uint32_t kAlice = 101;
    uint32_t table_id = 0;
    in_transaction(db, [&](Connection *conn) {
        a_catalog_cursor *c = cat_catalog_cursor(db, CATID_ISYSUSERAUTHORITY);
        ASSERT_NE(c, nullptr);
        std::vector<std::pair<uint32_t, std::string>> rows;
        while (catcur_fetch_next(c) == 1)
            rows.emplace_back(catcur_get_int(c, SYSUSERAUTHORITY_USER_ID), catcur_get_cstring(c, SYSUSERAUTHORITY_AUTH));
        catcur_free(c);
        // Sorting by user id and then by text makes the result independent of the scan order. The
        // expected list has to be written in that same order.
        std::sort(rows.begin(), rows.end());
        EXPECT_EQ(rows, (std::vector<std::pair<uint32_t, std::string>>{{USER_ID_SYS, "DBA"},
                                                                       {USER_ID_SYS, "RESOURCE"},
                                                                       {USER_ID_DBA, "DBA"},
                                                                       {USER_ID_DBA, "RESOURCE"},
                                                                       {USER_ID_PUBLIC, "GROUP"}}));
        int status = 0;
        TableDef *t = ddl_create_table(conn, "granted", kOwner, {{"id", D_INT, 0, false}}, &status);
        ASSERT_NE(t, nullptr) << status;
        table_id = t->table_id;
        t->Release();
        // Opens a cursor on a catalog table, lets the caller set the columns, and inserts the row
        // with the log from ddl_catalog_row_log, where the inserts into user tables in these tests
        // pass 0.
        auto insert = [&](uint32_t table, const std::function<void(a_catalog_cursor *)> &set) {
            a_catalog_cursor *w = cat_catalog_cursor(db, table);
            ASSERT_NE(w, nullptr) << table;
            set(w);
            EXPECT_NE(catcur_insert_row(w, ddl_catalog_row_log(db), 0), 0) << table << " " << err_current_index();
            catcur_free(w);
        };
        insert(CATID_ISYSUSER, [&](a_catalog_cursor *w) {
            catcur_set_column_data(w, SYSUSER_USER_ID, kAlice);
            catcur_set_column_bigint(w, SYSUSER_OBJECT_ID, uint32_t(cat_alloc_object_id(db, OBJECT_KIND_USER, 1)), 0);
            catcur_set_column_string(w, SYSUSER_USER_NAME, "alice");
            catcur_set_column_null(w, SYSUSER_PASSWORD);
        });
        insert(CATID_ISYSTABLEPERM, [&](a_catalog_cursor *w) {
            catcur_set_column_data(w, SYSTABLEPERM_STABLE_ID, table_id);
            catcur_set_column_data(w, SYSTABLEPERM_GRANTEE, kAlice);
            catcur_set_column_data(w, SYSTABLEPERM_GRANTOR, kOwner);
            const uint32_t letters[] = {SYSTABLEPERM_SELECTAUTH, SYSTABLEPERM_INSERTAUTH, SYSTABLEPERM_DELETEAUTH,
                                        SYSTABLEPERM_UPDATEAUTH, SYSTABLEPERM_UPDATECOLS, SYSTABLEPERM_ALTERAUTH,
                                        SYSTABLEPERM_REFERENCEAUTH};
            // Alice gets "G" for SELECT, which the check below must read as the privilege and also
            // as the same bit shifted up by 16. "N" in the other columns grants nothing, so INSERT
            // must be refused.
            for (uint32_t n : letters) catcur_set_column_string(w, n, n == SYSTABLEPERM_SELECTAUTH ? "G" : "N");
        });
        // DELETE granted to PUBLIC reaches its members: alice made one, and
        // the DBA user the database was created with.
        insert(CATID_ISYSGROUP, [&](a_catalog_cursor *w) {
            catcur_set_column_data(w, SYSGROUP_GROUP_ID, USER_ID_PUBLIC);
            catcur_set_column_data(w, SYSGROUP_GROUP_MEMBER, kAlice);
        });
        insert(CATID_ISYSTABLEPERM, [&](a_catalog_cursor *w) {
            catcur_set_column_data(w, SYSTABLEPERM_STABLE_ID, table_id);
            catcur_set_column_data(w, SYSTABLEPERM_GRANTEE, USER_ID_PUBLIC);
            catcur_set_column_data(w, SYSTABLEPERM_GRANTOR, kOwner);
            const uint32_t letters[] = {SYSTABLEPERM_SELECTAUTH, SYSTABLEPERM_INSERTAUTH, SYSTABLEPERM_DELETEAUTH,
                                        SYSTABLEPERM_UPDATEAUTH, SYSTABLEPERM_UPDATECOLS, SYSTABLEPERM_ALTERAUTH,
                                        SYSTABLEPERM_REFERENCEAUTH};
            // PUBLIC gets a plain "Y" for DELETE alone. Neither Alice nor the DBA user has a row
            // granting DELETE directly, so for both of them it can come only through the group.
            for (uint32_t n : letters) catcur_set_column_string(w, n, n == SYSTABLEPERM_DELETEAUTH ? "Y" : "N");
        });
    });
    ASSERT_FALSE(HasFatalFailure());
    // Run once before the stop and once after the start with the same expectations. It captures db
    // by reference, so the second run works on the database the later db_start stored there.
    auto check = [&] {
        in_transaction(db, [&](Connection *conn) {
            a_request request;
            request.connection = conn;
            // The scope puts a request with this connection in force, and it is set up before
            // user_current_database is asked. Both the request and the scope last until the end of
            // the lambda.
            RequestScope scope(&request);
            UserDatabase *users = user_current_database();
            ASSERT_NE(users, nullptr);
            UserDef *alice = nullptr, *dba = nullptr;
            ASSERT_TRUE(FindUserById(users, kAlice, &alice));
            ASSERT_TRUE(FindUserByName(users, "DBA", &dba));
            EXPECT_STREQ(alice->UserName(), "alice");
            EXPECT_TRUE(alice->CheckObjectPermission(CAT_OBJECT_KIND_TABLE, table_id, CAT_PRIV_SELECT));
            EXPECT_TRUE(alice->CheckObjectPermission(CAT_OBJECT_KIND_TABLE, table_id,
                                                     CAT_PRIV_SELECT | (CAT_PRIV_SELECT << 16)));
            EXPECT_FALSE(alice->CheckObjectPermission(CAT_OBJECT_KIND_TABLE, table_id, CAT_PRIV_INSERT));
            EXPECT_FALSE(alice->HasAuthority(USER_AUTH_DBA));
            EXPECT_TRUE(dba->HasAuthority(USER_AUTH_DBA));
            EXPECT_TRUE(dba->HasAuthority(USER_AUTH_RESOURCE));
            EXPECT_EQ(dba->UserId(), uint32_t(USER_ID_DBA));
            UserDef *everyone = nullptr, *sys = nullptr;
            ASSERT_TRUE(FindUserById(users, USER_ID_PUBLIC, &everyone));
            ASSERT_TRUE(FindUserById(users, USER_ID_SYS, &sys));
            EXPECT_STREQ(everyone->UserName(), "PUBLIC");
            EXPECT_TRUE(everyone->HasAuthority(USER_AUTH_GROUP));
            EXPECT_FALSE(everyone->HasAuthority(USER_AUTH_DBA));
            for (UserDef *member : {alice, dba})
                EXPECT_TRUE(member->CheckObjectPermission(CAT_OBJECT_KIND_TABLE, table_id, CAT_PRIV_DELETE))
                    << member->UserName();
            // SYS has the DBA authority and is still refused. The object check thus answers from
            // grants and membership, not from authorities, and so the DBA user's DELETE above is
            // owed to PUBLIC and not to being DBA.
            EXPECT_FALSE(sys->CheckObjectPermission(CAT_OBJECT_KIND_TABLE, table_id, CAT_PRIV_DELETE))
                << "SYS is no member of PUBLIC";
            everyone->Release();
            sys->Release();
            alice->Release();
            dba->Release();
        });
    };
    check();
    EXPECT_EQ(db->Stop(0, 0), 715);
    db->Release();
    ASSERT_EQ(db_start("grants", path.c_str(), sw, "YES", DB_RUN_NORMAL, &db), 715);
    check();
    EXPECT_EQ(db->Stop(0, 0), 715);
    db->Release();
}

// The history rows of the database, read through its catalog table.
std::vector<a_history_row> history_of(Database *db) {
    // The rows are copied out, so the result stays usable after the table is released. The null
    // check uses EXPECT and a plain return because an ASSERT cannot be used in a function that
    // returns a value.
    std::vector<a_history_row> out;
    TableDef *t = cat_find_table(db, HISTORY_TABLE_ID, 0x20000, false, false);
    EXPECT_NE(t, nullptr);
    if (!t) return out;
    HistoryRows rows(t);
    EXPECT_TRUE(rows.Load());
    for (auto &e : rows.rows) out.push_back(e.row);
    EXPECT_TRUE(t->EnsureIndexesLoaded());
    expect_valid_indexes(t);
    t->Release();
    return out;
}

// The result points into the vector passed in and is good only while that vector lives unchanged.
// With several matches it is the last one, with none it is null; count tells the caller which case
// it is.
const a_history_row *kind_row(const std::vector<a_history_row> &rows, const char *kind, int *count) {
    const a_history_row *found = nullptr;
    *count = 0;
    for (const a_history_row &r : rows)
        if (r.operation == kind) {
            found = &r;
            ++*count;
        }
    return found;
}

TEST_F(NewCatalog, HistoryAndAttributesAreKeptAcrossStarts) {
    create_file(path);
    Database *db = nullptr;
    ASSERT_EQ(db_start("history", path.c_str(), sw, "YES", DB_RUN_CREATE, &db), 715);
    EXPECT_TRUE(db->history_written);
    // Kept outside the loop: round 0 stores the time of the INIT row, and the later rounds check
    // that starting the database again never changes it.
    a_timestamp init_time{0, 0};
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        // Round 0 uses the database just created, which is still running. Each later round starts
        // it again, because every round ends with a stop.
        if (round > 0) {
            ASSERT_EQ(db_start("history", path.c_str(), sw, "YES", DB_RUN_NORMAL, &db), 715);
        }
        EXPECT_TRUE(db->history_written);
        in_transaction(db, [&](Connection *) {
            std::vector<a_history_row> rows = history_of(db);
            int n = 0;
            const a_history_row *init = kind_row(rows, "INIT", &n);
            ASSERT_NE(init, nullptr);
            EXPECT_EQ(n, 1);
            if (round == 0) init_time = init->first_time;
            EXPECT_EQ(init->first_time.minutes, init_time.minutes);
            EXPECT_EQ(init->first_time.micros, init_time.micros);
            // One START and one LAST_START row for this server, touched by
            // every start.
            const a_history_row *start = kind_row(rows, "START", &n);
            ASSERT_NE(start, nullptr);
            EXPECT_EQ(n, 1);
            const a_history_row *last = kind_row(rows, "LAST_START", &n);
            ASSERT_NE(last, nullptr);
            EXPECT_EQ(n, 1);
            EXPECT_EQ(last->version, start->version);
            EXPECT_FALSE(last->has_object_id);
            // Makes one number of microseconds out of minutes and the rest, so that two times
            // compare in one step: 2 minutes and 5 microseconds give 120000005. The minutes are
            // widened first, because the product passes 32 bits after 71 minutes.
            const uint64_t init_at = uint64_t(init_time.minutes) * 60000000u + init_time.micros;
            const uint64_t last_at = uint64_t(last->last_time.minutes) * 60000000u + last->last_time.micros;
            EXPECT_GE(last_at, init_at);
            // The backup entry of the run before, kept by its checkpoint.
            const a_history_row *backup = kind_row(rows, "LAST_BACKUP", &n);
            if (round == 0) {
                EXPECT_EQ(backup, nullptr);
            } else {
                ASSERT_NE(backup, nullptr);
                EXPECT_EQ(n, 1);
                // Each round reads what the one before recorded: in round 1 the details must be
                // "BU=Type:Full 'run 0';". The count of 1 shows that a new backup entry replaces
                // the old one and is not added beside it.
                EXPECT_EQ(backup->details, "BU=Type:Full 'run " + std::to_string(round - 1) + "';");
            }
            // INIT, START and LAST_START make three rows in round 0. LAST_BACKUP is the fourth
            // from round 1 on, and the number then stays at 4 however often the database is
            // started.
            EXPECT_EQ(rows.size(), round == 0 ? 3u : 4u);
            const std::string text = "Type:Full 'run " + std::to_string(round) + "'";
            EXPECT_EQ(cat_add_history(HIST_LAST_BACKUP, -1, text.c_str()), 1);
            err_clear();

            // An attribute of an object per run, all of them kept.
            char value[32] = {0};
            // Unlike the backup entry, attributes pile up: each round writes one under its own
            // number, and round 3 must still read "value 0", "value 1" and "value 2".
            for (int r = 0; r < round; ++r) {
                ASSERT_EQ(cat_attr_get(OBJECT_KIND_FIRST, 4, 7, value, sizeof value, r, ATTR_ANY), 1) << r;
                EXPECT_STREQ(value, ("value " + std::to_string(r)).c_str());
            }
            EXPECT_EQ(cat_attr_set(false, OBJECT_KIND_FIRST, 4, 7, ("value " + std::to_string(round)).c_str(), round,
                                   ATTR_ANY),
                      1);
        });
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_EQ(db->Stop(0, 0), 715);
        db->Release();
    }
}

// The map of pages is changed in memory, left unsaved by a save told to skip writes, written by
// the final checkpoint, and then changed again to show that only a marked change reaches the row.
TEST_F(NewCatalog, AFilesLongValueMapIsSavedByTheCheckpointAndReadBack) {
    create_file(path);
    Database *db = nullptr;
    ASSERT_EQ(db_start("lobmap", path.c_str(), sw, "YES", DB_RUN_CREATE, &db), 715);
    const std::vector<uint32_t> pages = {5, 77, 300, 4100};
    // Gives the map as stored in the catalog row of file 0, as opposed to the one in memory. An
    // empty result means the column is null; the bytes are copied before the cursor is freed.
    auto stored_map = [&](Database *d) {
        std::vector<uint8_t> bytes;
        a_catalog_cursor *c = cat_catalog_cursor(d, CATID_ISYSFILE);
        EXPECT_NE(c, nullptr);
        if (!c) return bytes;
        catcur_set_key(c, SYSFILE_FILE_ID, 0);
        EXPECT_EQ(catcur_fetch_next(c), 1);
        if (!catcur_is_null(c, SYSFILE_LOB_MAP)) {
            uint32_t n = 0;
            const uint8_t *b = catcur_get_bytes(c, SYSFILE_LOB_MAP, &n);
            bytes.assign(b, b + n);
        }
        catcur_free(c);
        return bytes;
    };
    in_transaction(db, [&](Connection *) {
        EXPECT_EQ(cat_dbspace_lob_map(db, DBSPACE_LOG), nullptr);
        EXPECT_EQ(cat_dbspace_lob_map(db, DBSPACE_TEMP), nullptr);
        EXPECT_EQ(cat_dbspace_lob_map(db, 3), nullptr) << "no such file";
        a_page_bit_map *map = cat_dbspace_lob_map(db, 0);
        ASSERT_NE(map, nullptr);
        EXPECT_EQ(map->CountSet(), 0u);
        // A second request must return the same map object, so that bits set through one pointer
        // are seen by the save, which finds the map for itself.
        EXPECT_EQ(cat_dbspace_lob_map(db, 0), map);
        for (uint32_t p : pages) map->Set(p);
        IDatabaseFile *file = fileset_find(db, 0);
        ASSERT_NE(file, nullptr);
        // A save that skips writes leaves the row and both flags alone.
        file->change_map_flags(DBF_MAP_LOB_CHANGED | DBF_MAP_PENDING_STEP, 0);
        EXPECT_TRUE(cat_save_dbspace_maps(db, true));
        EXPECT_EQ(file->map_flags(), DBF_MAP_LOB_CHANGED | DBF_MAP_PENDING_STEP);
        EXPECT_TRUE(stored_map(db).empty());
    });
    ASSERT_FALSE(HasFatalFailure());
    // The final checkpoint writes the changed map and runs the step.
    EXPECT_EQ(db->Stop(0, 0), 715);
    db->Release();
    ASSERT_EQ(db_start("lobmap", path.c_str(), sw, "YES", DB_RUN_NORMAL, &db), 715);
    in_transaction(db, [&](Connection *) {
        EXPECT_FALSE(stored_map(db).empty());
        a_page_bit_map *map = cat_dbspace_lob_map(db, 0);
        ASSERT_NE(map, nullptr);
        EXPECT_EQ(map->CountSet(), uint32_t(pages.size()));
        for (uint32_t p : pages) EXPECT_TRUE(map->Test(p)) << p;
        // Page 6 lies next to page 5, which is set, so a map read back shifted by one bit would
        // show here.
        EXPECT_FALSE(map->Test(6));
        IDatabaseFile *file = fileset_find(db, 0);
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(file->map_flags(), 0);
        // A change not marked is not written; a marked one is, and the
        // flags are cleared.
        map->Clear(77);
        // Page 77 is now clear in memory only. The stored bytes are kept to show that the unmarked
        // save leaves them alone and the marked one changes them.
        const std::vector<uint8_t> before = stored_map(db);
        EXPECT_TRUE(cat_save_dbspace_maps(db, false));
        EXPECT_EQ(stored_map(db), before);
        file->change_map_flags(DBF_MAP_LOB_CHANGED | DBF_MAP_PENDING_STEP, 0);
        EXPECT_TRUE(cat_save_dbspace_maps(db, false));
        EXPECT_EQ(file->map_flags(), 0);
        EXPECT_NE(stored_map(db), before);
    });
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(db->Stop(0, 0), 715);
    db->Release();
    ASSERT_EQ(db_start("lobmap", path.c_str(), sw, "YES", DB_RUN_NORMAL, &db), 715);
    in_transaction(db, [&](Connection *) {
        a_page_bit_map *map = cat_dbspace_lob_map(db, 0);
        ASSERT_NE(map, nullptr);
        // Three of the four pages are left: the removal of page 77 came back from the file and
        // took no other page with it.
        EXPECT_EQ(map->CountSet(), uint32_t(pages.size() - 1));
        EXPECT_FALSE(map->Test(77));
        EXPECT_TRUE(map->Test(4100));
    });
    EXPECT_EQ(db->Stop(0, 0), 715);
    db->Release();
}

// A committed update whose transaction kept row versions leaves a copy of
// the row's older image, and the copy holds the long value that image
// names. No reader is left once the database stops: the copy and its hold
// go before the final checkpoint, so that the free of the old value is
// written with it and nothing changes a page after the files were closed
// cleanly (a change then is fatal 201117, "Attempt to close a file marked
// as dirty"). Each round stores a map too long to stay in the row and then
// replaces it; the round after reads back what the round before left.
TEST_F(NewCatalog, AVersionHoldingALongValueGoesBeforeTheStopClosesTheFiles) {
    create_file(path);
    Database *db = nullptr;
    ASSERT_EQ(db_start("lobhold", path.c_str(), sw, "YES", DB_RUN_CREATE, &db), 715);
    // Every 5th page from 3 to about 150000, then that map with page 13
    // taken out.
    constexpr uint32_t kFirst = 3, kStride = 5, kPages = 30000;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // The two updates run in transactions of their own, so the second replaces a long value
        // that has already been committed.
        for (int update = 0; update < 2; ++update) {
            in_transaction(db, [&](Connection *) {
                a_page_bit_map *map = cat_dbspace_lob_map(db, 0);
                ASSERT_NE(map, nullptr);
                if (round > 0 && update == 0) {
                    // What the round before left, read back after its stop.
                    EXPECT_EQ(map->CountSet(), kPages - 1);
                    EXPECT_FALSE(map->Test(13));
                    EXPECT_TRUE(map->Test(18));
                    EXPECT_TRUE(map->Test(kFirst + (kPages - 1) * kStride));
                }
                // Setting all pages again also puts back page 13, which the round before cleared.
                // Update 0 thus stores 30000 pages and update 1 stores 29999, so every save has a
                // different map to write.
                for (uint32_t k = 0; k < kPages; ++k) map->Set(kFirst + k * kStride);
                if (update == 1) map->Clear(13);
                EXPECT_EQ(map->CountSet(), kPages - update);
                IDatabaseFile *file = fileset_find(db, 0);
                ASSERT_NE(file, nullptr);
                // Without this mark the save would leave the stored map as it is, and no long
                // value would be replaced. The save clears the mark, which the check after it
                // confirms.
                file->change_map_flags(DBF_MAP_LOB_CHANGED, 0);
                EXPECT_TRUE(cat_save_dbspace_maps(db, false));
                EXPECT_EQ(file->map_flags(), 0);
            });
            ASSERT_FALSE(HasFatalFailure());
        }
        EXPECT_EQ(db->Stop(0, 0), 715);
        db->Release();
        // Each round ends with the database running again, as the next one expects. The stop after
        // the loop belongs to the start made here in the last round.
        ASSERT_EQ(db_start("lobhold", path.c_str(), sw, "YES", DB_RUN_NORMAL, &db), 715);
    }
    EXPECT_EQ(db->Stop(0, 0), 715);
    db->Release();
}

}  // namespace
