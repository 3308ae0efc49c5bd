// Single-column writes of ISYSTAB and ISYSTABCOL rows read back through a
// catalog cursor, the catalog domain ids both ways, and the width a column
// row stores for its domain.
#include <gtest/gtest.h>

#include "engine/catalog/row_services.h"
#include "engine/expr/dfe_domain.h"
#include "engine/store/database_file.h"
#include "engine/store/file_header.h"
#include "engine/store/fileset.h"
#include "engine/store/page_cache.h"
#include "engine/values/value_convert.h"
#include "tests/engine/catalog_names/catalog_fixture.h"
#include "tests/support/test_files.h"

namespace {

using catalog_test::CatalogDatabase;

// The fixture adds a hand-built column table to the catalog database and pins it under its table
// number, which is how the row calls and read_row find it. The storage tests write one column at a
// time by row id and read the row back through a newly opened cursor. Others work without stored
// rows: the domain mappings, width normalisation on rows in memory, and the event text. The last
// two cover opening dbspaces and the capability words, which must match in memory and on the
// header page. A pinned table has to be unpinned before it is dropped.
class RowServices : public CatalogDatabase {
protected:
    void SetUp() override {
        // The base set-up has to come first because db is used right after it.
        CatalogDatabase::SetUp();
        syscol = cat_table_new(db, 0, TABLE_TYPE_BASE, SERVER_TYPE_LOCAL, true);
        syscol->table_id = CAT_TABLE_COLUMNS;
        syscol->creator = 0;
        // The order of this list matters: column_row fills the first seven columns by position,
        // and the COLCOL_ constants are used as positions in the same row. A column moved or
        // inserted here would send values to the wrong place.
        catalog_test::add_columns(syscol, {{"table_id", 6, false, 0},
                                           {"column_id", 6, false, 0},
                                           {"domain_id", 3, false, 0},
                                           {"nulls", 14, false, 1},
                                           {"width", 6, false, 0},
                                           {"scale", 3, false, 0},
                                           {"object_id", 8, false, 0},
                                           {"max_identity", 7, true, 0},
                                           {"column_name", 15, false, 128},
                                           {"default", 16, true, 0},
                                           {"user_type", 4, true, 0},
                                           {"column_type", 14, false, 1},
                                           {"compressed", 14, false, 1}});
        db->catalog.pinned[CAT_TABLE_COLUMNS] = syscol;
    }
    void TearDown() override {
        // The pin goes before the table does, so the catalog never points at a dropped definition.
        // The base tear-down comes last because both steps still need db.
        db->catalog.pinned[CAT_TABLE_COLUMNS] = nullptr;
        drop_table(syscol);
        CatalogDatabase::TearDown();
    }
    // ISYSTABCOL row values with every column set (domain_id a catalog id).
    dfv_RowValues *column_row(int catalog_domain, uint32_t width, uint32_t scale) {
        // Sets the first seven columns by position; the name, the letter columns and the nullable
        // ones are left to the caller, who also has to delete the row. The 0 in the fourth place
        // lands on "nulls", which a row meant for insertion must replace with a letter.
        dfv_RowValues *row = cat_table_new_row_values(syscol);
        const uint32_t words[] = {100, 1, uint32_t(catalog_domain), 0, width, scale, 7};
        for (uint32_t n = 0; n < 7; n++) {
            a_value *p = row->ValuePtr(n);
            val_set_data(*p, words[n], 0, p->domain, false);
        }
        return row;
    }
    // The row of the pinned catalog table at rid through a fresh cursor.
    template <class F>
    void read_row(uint32_t table, const a_row_id &rid, F check) {
        a_catalog_cursor *c = catcur_open_table(db->catalog.pinned[table]);
        // A failed assertion returns from this helper alone, so check does not run but the calling
        // test goes on.
        ASSERT_EQ(catcur_position(c, rid, 0, 0, 0), 1);
        check(c);
        catcur_free(c);
    }
    TableDef *syscol = nullptr;
};

TEST_F(RowServices, ColumnWritesOfTableAndColumnRows) {
    session([&](table_test::Session &s) {
        const uint32_t id = create(s, "BEFORE", 5);
        ASSERT_TRUE(id);
        a_catalog_cursor *c = catcur_open_table(systab);
        catcur_set_key(c, SYSTAB_TABLE_ID, id);
        ASSERT_EQ(catcur_fetch_next(c), 1);
        // The row id is taken while the cursor still stands on the row; the writes below need
        // nothing else to find it.
        const a_row_id table_row = catcur_current_rowid(c);
        catcur_free(c);
        ASSERT_EQ(cat_row_set_table_name(table_row, "AFTER"), 1);
        ASSERT_EQ(cat_row_set_replicate(table_row, "Y"), 1);
        read_row(1, table_row, [&](a_catalog_cursor *r) {
            EXPECT_STREQ(catcur_get_cstring(r, SYSTAB_TABLE_NAME), "AFTER");
            EXPECT_STREQ(catcur_get_cstring(r, SYSTAB_REPLICATE), "Y");
            EXPECT_EQ(catcur_get_int(r, SYSTAB_CREATOR), 5u) << "other columns kept";
        });
        std::string name;
        // The name is also asked for by table id, so the rename must be visible to callers that
        // hold no row id.
        ASSERT_TRUE(cat_table_name_by_id(db, id, &name));
        EXPECT_EQ(name, "AFTER");

        dfv_RowValues *row = column_row(9, 20, 0);
        a_value *p = row->ValuePtr(COLCOL_COLUMN_NAME);
        ASSERT_TRUE(val_set_string_bytes(*p, nullptr, reinterpret_cast<const uint8_t *>("c1"), 2, p->domain));
        // These letter columns are declared not nullable, as is the name set above, so they get
        // values before the insert. The default and the user type may stay as the new row has
        // them.
        for (uint32_t n : {COLCOL_NULLS, COLCOL_COLUMN_TYPE, COLCOL_COMPRESSED}) {
            p = row->ValuePtr(n);
            ASSERT_TRUE(val_set_string_bytes(*p, nullptr, reinterpret_cast<const uint8_t *>("N"), 1, p->domain));
        }
        a_row_id col_row{};
        ASSERT_EQ(cat_row_insert(db, &col_row, CAT_TABLE_COLUMNS, *row, 1), 1) << err_current_index();
        // The insert has filled col_row, and the writes that follow address the stored row by that
        // id, so the values in memory are no longer needed.
        delete row;
        ASSERT_EQ(cat_row_set_column_name(col_row, "renamed"), 1);
        ASSERT_EQ(cat_row_set_column_default(col_row, "42"), 1);
        ASSERT_EQ(cat_row_set_compressed(col_row, true), 1);
        // 300 does not fit in one byte, so a user type cut short on the way would show up in the
        // read below.
        ASSERT_EQ(cat_row_set_user_type(col_row, 300), 1);
        read_row(CAT_TABLE_COLUMNS, col_row, [&](a_catalog_cursor *r) {
            EXPECT_STREQ(catcur_get_cstring(r, COLCOL_COLUMN_NAME), "renamed");
            EXPECT_STREQ(catcur_get_cstring(r, COLCOL_DEFAULT), "42");
            EXPECT_STREQ(catcur_get_cstring(r, COLCOL_COMPRESSED), "Y");
            EXPECT_EQ(catcur_get_ushort(r, COLCOL_USER_TYPE), 300);
            // The width was given at the insert and none of the four writes names it, so 20 shows
            // that they left the rest of the row alone.
            EXPECT_EQ(catcur_get_int(r, COLCOL_WIDTH), 20u);
        });
        // No text and user type 0 are NULL; "N" for not compressed.
        ASSERT_EQ(cat_row_set_column_default(col_row, nullptr), 1);
        ASSERT_EQ(cat_row_set_user_type(col_row, 0), 1);
        ASSERT_EQ(cat_row_set_compressed(col_row, false), 1);
        read_row(CAT_TABLE_COLUMNS, col_row, [&](a_catalog_cursor *r) {
            EXPECT_TRUE(catcur_is_null(r, COLCOL_DEFAULT));
            EXPECT_TRUE(catcur_is_null(r, COLCOL_USER_TYPE));
            EXPECT_STREQ(catcur_get_cstring(r, COLCOL_COMPRESSED), "N");
        });
        // The domain column through a cursor: written as the catalog id,
        // read back as the engine domain.
        c = catcur_open_table(syscol);
        ASSERT_EQ(catcur_position(c, col_row, 0, 0, 0), 1);
        cat_col_set_domain(c, 19);  // nvarchar
        // Setting the domain works on the cursor's row; this update is the step that stores it,
        // before the cursor is freed.
        ASSERT_EQ(catcur_update_row(c, 1, 1), 1);
        catcur_free(c);
        read_row(CAT_TABLE_COLUMNS, col_row, [&](a_catalog_cursor *r) {
            // The same column is read twice: as the raw number it holds the catalog id 35, and
            // through cat_col_domain it comes back as engine domain 19.
            EXPECT_EQ(catcur_get_int(r, COLCOL_DOMAIN_ID), 35u);
            EXPECT_EQ(cat_col_domain(r), 19);
        });
        // A row id without a row writes nothing.
        a_row_id gone = col_row;
        // Keeps the page and moves 50 slots on, to a slot where this test has put no row.
        gone.slot = uint16_t(gone.slot + 50);
        EXPECT_EQ(cat_row_set_column_name(gone, "x"), 0);
        err_clear();
    });
}

TEST_F(RowServices, DomainIdsBothWays) {
    // Ids without a domain answer below zero and are skipped. For the others the way back must
    // give the same id, so no two catalog ids may share an engine domain; catalog id 9, for
    // example, gives domain 15, which gives 9 again.
    for (int id = 0; id <= 38; id++) {
        const int d = cat_domain_of_catalog_id(id);
        if (d >= 0) {
            EXPECT_EQ(cat_catalog_id_of_domain(d), id) << "catalog id " << id;
        }
    }
    EXPECT_EQ(cat_domain_of_catalog_id(2), 5);   // int
    EXPECT_EQ(cat_domain_of_catalog_id(15), -1); // no domain
    EXPECT_EQ(cat_domain_of_catalog_id(39), -1);
    EXPECT_EQ(cat_domain_of_catalog_id(-1), -1);
    EXPECT_EQ(cat_catalog_id_of_domain(0), 0);
    // The two numberings must not be mixed up: 15 as an engine domain is catalog id 9, while 15 as
    // a catalog id has no domain.
    EXPECT_EQ(cat_catalog_id_of_domain(15), 9);
    EXPECT_EQ(cat_catalog_id_of_domain(99), -1);
}

TEST_F(RowServices, NormalisedWidths) {
    struct Case {
        int catalog_domain;
        uint32_t width, scale;
        uint32_t want_width, want_scale;
    } cases[] = {
        {9, 0, 0, 1, 0},       // varchar without a length: 1
        {9, 40, 0, 40, 0},     // varchar(40)
        {10, 0, 0, 32767, 0},  // long varchar
        {3, 0, 0, 30, 6},      // numeric without a precision: the defaults
        {3, 10, 2, 10, 2},     // numeric(10,2)
        {2, 99, 3, 4, 3},      // int: its fixed size; the scale is left alone
        {20, 0, 0, 8, 0},      // bigint
        {29, 0, 0, 16, 0},     // uniqueidentifier
        {15, 7, 1, 7, 1},      // an id without a domain changes nothing
    };
    for (const Case &c : cases) {
        dfv_RowValues *row = column_row(c.catalog_domain, c.width, c.scale);
        // The row is changed in place and never inserted, so the results can be read from the same
        // object and no session is needed. Passing false also lets the user type be dropped, which
        // the next test looks at.
        cat_col_row_normalise_width(*row, false);
        EXPECT_EQ(row->GetInt32(COLCOL_WIDTH), c.want_width) << "catalog domain " << c.catalog_domain;
        EXPECT_EQ(row->GetInt32(COLCOL_SCALE), c.want_scale) << "catalog domain " << c.catalog_domain;
        delete row;
    }
}

TEST_F(RowServices, NormalisingKeepsTheUserTypeOnlyWhenAsked) {
    for (bool keep : {false, true}) {
        dfv_RowValues *row = column_row(9, 40, 0);
        a_value *u = row->ValuePtr(COLCOL_USER_TYPE);
        val_set_data(*u, 105, 0, u->domain, false);
        cat_col_row_normalise_width(*row, keep);
        // Without keep the 105 must turn into NULL, not into 0, so the number is compared further
        // down just for the kept case.
        EXPECT_EQ(row->IsNull(COLCOL_USER_TYPE), !keep);
        if (keep) {
            EXPECT_EQ(row->GetInt32(COLCOL_USER_TYPE), 105u);
        }
        EXPECT_EQ(row->GetInt32(COLCOL_WIDTH), 40u) << "the declared width stays either way";
        delete row;
    }
}

TEST_F(RowServices, EventMessagesOnlyWhenTheDatabaseReportsThem) {
    std::string text;
    // The first argument holds the flags to set and the second those to clear. This call turns the
    // notices off, so the message is refused and text stays empty.
    db->SetFlags(0, DB_FLAG_CHECKPOINT_NOTICES);
    EXPECT_FALSE(cat_db_event_message(9999, db, &text));
    EXPECT_EQ(text, "");
    db->SetFlags(DB_FLAG_CHECKPOINT_NOTICES, 0);
    EXPECT_TRUE(cat_db_event_message(9999, db, &text));
    db->SetFlags(0, DB_FLAG_CHECKPOINT_NOTICES);
    // The database's name, its file's base name (no directories) and the time.
    EXPECT_NE(text.find(db->Name()), std::string::npos) << text;
    const std::string file = db->FileName();
    // Without a slash rfind returns npos, and adding 1 wraps it to 0, so the whole name is taken
    // as the base name.
    const std::string base = file.substr(file.rfind('/') + 1);
    EXPECT_NE(text.find(base), std::string::npos) << text;
    // Without a directory the full name equals the base name, which the text must contain, so its
    // absence can be checked just for names with a slash.
    if (file.find('/') != std::string::npos) {
        EXPECT_EQ(text.find(file), std::string::npos) << text;
    }
    EXPECT_NE(text.find(":"), std::string::npos) << "a time of day: " << text;
    EXPECT_FALSE(cat_db_event_message(9999, nullptr, &text));
}

TEST_F(RowServices, DbspaceOpenReadsTheFileRowOnlyWhenNeeded) {
    // The file table is built and pinned here and not in the fixture, because this is the one test
    // that reads it.
    TableDef *sysfile = cat_table_new(db, 0, TABLE_TYPE_BASE, SERVER_TYPE_LOCAL, true);
    sysfile->table_id = CAT_TABLE_FILES;
    sysfile->creator = 0;
    catalog_test::add_columns(sysfile, {{"file_id", 4, false, 0}, {"file_name", 15, false, 255}});
    db->catalog.pinned[CAT_TABLE_FILES] = sysfile;
    const std::string dir = make_scratch_dir("dbspace open");
    const std::string missing = dir + "/no such file.db";
    session([&](table_test::Session &) {
        // The main file is open: no row needed.
        ASSERT_TRUE(fileset_find(db, DBFILE_DBSPACE_MAIN) && fileset_find(db, DBFILE_DBSPACE_MAIN)->is_open());
        EXPECT_EQ(cat_dbspace_open(db, DBFILE_DBSPACE_MAIN), 1);
        EXPECT_EQ(cat_dbspace_open_current(DBFILE_DBSPACE_MAIN), 1);
        // No row for the dbspace: not open, no attempt made.
        EXPECT_EQ(cat_dbspace_open(db, 5), 0);
        // Finding no row must leave no entry in the file set, unlike the failed attempt further
        // down, which leaves an entry that is not open.
        EXPECT_EQ(fileset_find(db, 5), nullptr);
        // A row naming a file that is not there: the attempt fails and is
        // remembered, so a second call answers 0 without the row.
        dfv_RowValues *row = cat_table_new_row_values(sysfile);
        a_value *p = row->ValuePtr(FILECOL_FILE_ID);
        val_set_data(*p, 3, 0, p->domain, false);
        p = row->ValuePtr(FILECOL_FILE_NAME);
        ASSERT_TRUE(val_set_string_bytes(*p, nullptr, reinterpret_cast<const uint8_t *>(missing.data()),
                                         missing.size(), p->domain));
        a_row_id rid{};
        ASSERT_EQ(cat_row_insert(db, &rid, CAT_TABLE_FILES, *row, 1), 1);
        delete row;
        EXPECT_EQ(cat_dbspace_open(db, 3), 0);
        ASSERT_NE(fileset_find(db, 3), nullptr);
        EXPECT_FALSE(fileset_find(db, 3)->is_open());
        // Cleared so that the check for a pending error below judges the second call alone.
        err_clear();
        // With the file table unpinned its row cannot be looked up, so a 0 without a new error
        // shows that the answer came from the remembered attempt.
        db->catalog.pinned[CAT_TABLE_FILES] = nullptr;
        EXPECT_EQ(cat_dbspace_open(db, 3), 0);
        EXPECT_FALSE(err_pending());
        db->catalog.pinned[CAT_TABLE_FILES] = sysfile;
    });
    // Assertions inside the session return from the lambda alone, so this clean-up runs even after
    // one fails, and the pin is gone before the table is dropped.
    db->catalog.pinned[CAT_TABLE_FILES] = nullptr;
    drop_table(sysfile);
}

TEST_F(RowServices, CapabilityWordsReachTheHeaderPage) {
    session([&](table_test::Session &) {
        // The words are saved first so that the expected values build on whatever bits the
        // database already has.
        const uint32_t before0 = db->capabilities[0], before1 = db->capabilities[1];
        struct Case {
            bool extended;
            uint32_t want0, want1;
        } cases[] = {
            {false, before0 | CAT_CAP0_OPTIONS, before1},
            {true, before0 | CAT_CAP0_OPTIONS | CAT_CAP0_EXTENDED, before1 | CAT_CAP1_EXTENDED},
        };
        // The order of the cases matters: the plain one runs first, before the extended one adds
        // bits to the same words. Run the other way round, the plain case would meet words that
        // already carry them.
        for (const Case &c : cases) {
            db->properties[0] = c.extended ? DB_PROPERTY0_EXTENDED_CAPABILITIES : 0;
            ASSERT_TRUE(cat_db_mark_capabilities(db));
            EXPECT_EQ(db->capabilities[0], c.want0);
            EXPECT_EQ(db->capabilities[1], c.want1);
            CacheInfo *h = fileset_header_page(db, false);
            ASSERT_NE(h, nullptr);
            const DbFileHeader *hdr = reinterpret_cast<const DbFileHeader *>(h->image);
            EXPECT_EQ(hdr->capabilities[0], c.want0) << "extended " << c.extended;
            EXPECT_EQ(hdr->capabilities[1], c.want1) << "extended " << c.extended;
            // Released in each round, and after the comparisons, since hdr points into the page's
            // image.
            fileset_release_header(h);
        }
    });
}

}  // namespace
