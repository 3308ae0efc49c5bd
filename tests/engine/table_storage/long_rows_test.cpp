// Long column values written through rows: a table (id int, doc long
// varchar, zdoc long binary compressed) whose values are stored by the row
// writer, read back through the row at random offsets after the cache
// evicted them, replaced and deleted (the allocation map shows every page
// given back), shared between rows, left by a failed statement, read by
// strings of other tasks while a writer replaces them, kept for their
// strings when the table's pages go, borrowed by a work table's row that
// fails, and found by a full validation when no row names them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>

#include "engine/catalog/column_def.h"
#include "engine/store/alloc_map.h"
#include "engine/store/database_file.h"
#include "engine/table/blob_database.h"
#include "engine/table/blob_entry.h"
#include "engine/table/blob_ref_index.h"
#include "engine/table/blob_string.h"
#include "engine/table/blob_table.h"
#include "engine/table/row_ops.h"
#include "engine/table/table_validate.h"
#include "engine/values/compare_convert.h"
#include "engine/values/dbstr_ops.h"
#include "tests/engine/table_storage/table_fixture.h"
#include "tests/support/memory_string.h"

namespace table_test {
namespace {

constexpr uint32_t kDomainInt = 5, kDomainLongVarchar = 16, kDomainLongBinary = 23;
constexpr uint8_t kUsageBitmapPage = 12;

// A row of the table: the id and each string column's source (none: NULL).
class LongImage : public a_row_image {
public:
    LongImage(int32_t id, a_blob_column *cols, a_string *doc, a_string *zdoc) : id_(id), cols_(cols) {
        values_[0] = doc;
        values_[1] = zdoc;
    }
    uint32_t NullableCount() override { return 2; }
    bool Plan(a_row_writer *w) override {
        w->plan_null_bit(values_[0] != nullptr);
        w->plan_null_bit(values_[1] != nullptr);
        if (!w->plan_value(4)) return false;
        for (int i = 0; i < 2; ++i)
            if (values_[i] && !w->plan_string(&cols_[i], values_[i])) return false;
        return true;
    }
    bool Write(a_row_writer *w) override {
        if (!w->write_fixed(&id_, 4)) return false;
        for (int i = 0; i < 2; ++i)
            if (values_[i] && w->write_string() == 0) return false;
        return true;
    }

private:
    int32_t id_;
    a_blob_column *cols_;
    a_string *values_[2];
};

class LongRows : public TableStorage {
protected:
    void SetUp() override {
        TableStorage::SetUp();
        // No snapshot readers: replaced and deleted images go at once (a
        // copy kept for snapshot readers would still name their values).
        vm_snapshots_off(db->version_manager);
        // The table as the catalog would have it: columns, published in its
        // chain (values are released through tables opened by id).
        table->nullable_count = 0;
        table->column_count = 0;
        ASSERT_NE(a_column_def::make_new(table, 1, "id", false, nullptr, kDomainInt), nullptr);
        ASSERT_NE(a_column_def::make_new(table, 2, "doc", true, nullptr, kDomainLongVarchar), nullptr);
        a_column_def *z = a_column_def::make_new(table, 3, "zdoc", true, nullptr, kDomainLongBinary);
        ASSERT_NE(z, nullptr);
        z->flags_b |= COL_B_COMPRESSED;
        table->NumberColumns();
        TableDef *chained = db->catalog.chains[table->table_id & 63].Insert(table);
        ASSERT_EQ(chained, table);
        cat_table_publish(table);
        cols[0].is_char = true;
        cols[1].compressed = true;
        file = db->files[0];
    }
    void TearDown() override {
        // As a database's close does: the table's row versions go (a purge
        // giving copies back is waited for) before the value store does.
        on_worker([&] {
            ASSERT_TRUE(wrk_attach_database(db, 1u << DB_STATE_RUNNING));
            row_versions_drop(layout());
            wrk_detach_database();
        });
        blob_store_drop(db);
        db->catalog.chains[table->table_id & 63].Remove(table);
        table->Release();  // the chain's
        TableStorage::TearDown();
    }

    // Pages of the main file in use, once the frees a checkpoint would make
    // are made, not counting allocation map pages and the pages that hold
    // the arenas' page sets (they grow with the page numbers a set has
    // held, and go with the table).
    uint32_t pages_in_use() {
        file->FreeDeferredPages();
        uint32_t n = 0;
        for (uint32_t i = 1; i < file->published_page_count(); ++i) {
            if (map_is_map_position(i, file->pages_per_map_page()) || file->IsPageFree(i)) continue;
            CacheInfo *e = cache_get_page(i, db->database_number, 1, 0, 0);
            const bool set_page = e && e->image && e->image[PAGE_OFF_USAGE] == kUsageBitmapPage;
            if (e) cache_release_page(e);
            n += set_page ? 0 : 1;
        }
        return n;
    }
    static std::vector<uint8_t> bytes_of(size_t n, uint32_t seed, bool text) {
        std::vector<uint8_t> v(n);
        uint32_t x = seed * 2654435761u + 1;
        for (size_t i = 0; i < n; ++i) {
            x = x * 1103515245u + 12345u;
            // Text repeats a small alphabet, so it compresses.
            v[i] = text ? uint8_t('a' + (x >> 16) % 7) : uint8_t(x >> 16);
        }
        return v;
    }

    a_row_id insert(Session &s, int32_t id, a_string *doc, a_string *zdoc) {
        s.begin();
        LongImage image(id, cols, doc, zdoc);
        a_row_id rid{0, 0, ROW_NO_SLOT};
        EXPECT_EQ(row_insert(table, &image, nullptr, nullptr, &rid), 715);
        return rid;
    }
    void update(Session &s, const a_row_id &rid, int32_t id, a_string *doc, a_string *zdoc) {
        s.begin();
        LongImage image(id, cols, doc, zdoc);
        EXPECT_EQ(row_update(table, &image, rid), 715);
    }
    void remove(Session &s, const a_row_id &rid) {
        s.begin();
        EXPECT_EQ(row_mark_deleted(rid, table, s.conn), 715);
        EXPECT_EQ(row_delete_committed(rid, table, s.conn), 715);
    }
    // Heap strings over the row's string columns (none for NULL), as the
    // row readers hand them out: they outlive the row's page.
    std::vector<a_string *> strings_of(const a_row_id &rid) {
        std::vector<a_string *> out(2, nullptr);
        RowPtr ptr(table, layout());
        EXPECT_TRUE(ptr.Open(rid, a_row_cursor::READ));
        uint8_t bits = 0;
        int32_t id = 0;
        EXPECT_TRUE(ptr.ReadBytes(&bits, 1));
        EXPECT_TRUE(ptr.ReadBytes(&id, 4));
        for (int i = 0; i < 2; ++i) {
            if (!(bits & (0x80 >> i))) continue;
            EXPECT_TRUE(ptr.EnsureData());
            PhysString p(blob_store_of(db), blob_table_of(table), &cols[i], ptr.data());
            out[i] = p.clone_to_heap(nullptr, false);
            EXPECT_NE(out[i], nullptr);
            EXPECT_TRUE(ptr.SkipVariable());
        }
        return out;
    }
    static std::string read_range(a_string *s, uint32_t at, uint32_t n) {
        std::string out(n, '\0');
        out.resize(dbstr_read(s, at, reinterpret_cast<uint8_t *>(&out[0]), n));
        return out;
    }
    // The string holds the bytes: the whole of a small value, else its ends
    // and random ranges.
    static void expect_value(a_string *s, const std::vector<uint8_t> &bytes, std::mt19937 *rng) {
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(s->length, bytes.size());
        const uint32_t n = uint32_t(bytes.size());
        auto want = [&](uint32_t at, uint32_t len) {
            return std::string(reinterpret_cast<const char *>(bytes.data()) + at, len);
        };
        if (n <= 200000) {
            EXPECT_EQ(read_range(s, 0, n), want(0, n));
            return;
        }
        for (int k = 0; k < 12; ++k) {
            const uint32_t at = k == 0 ? 0 : k == 1 ? n - 3000 : (*rng)() % n;
            const uint32_t len = std::min<uint32_t>(n - at, 1 + (*rng)() % 9000);
            EXPECT_EQ(read_range(s, at, len), want(at, len)) << "at " << at << " of " << n;
        }
    }
    static void release_all(std::vector<a_string *> &v) {
        for (a_string *s : v)
            if (s) dbstr_release(s);
        v.clear();
    }

    uint8_t header_flags(const a_row_id &rid) {
        a_row_cursor c;
        if (!c.open(layout(), rid, a_row_cursor::READ)) return 0;
        const uint8_t f = c.header().flags;
        c.release(layout());
        return f;
    }

    a_blob_column cols[2];
    IDatabaseFile *file = nullptr;
};

// Plain and compressed values of every size through rows, read back at
// random offsets once evicted, then deleted: every page comes back.
TEST_F(LongRows, ValuesOfEverySizeRoundTripAndGoWithTheirRows) {
    session([&](Session &s) {
        const uint32_t before = pages_in_use();
        std::mt19937 rng(35);
        struct Row {
            a_row_id rid;
            std::vector<uint8_t> doc, zdoc;
        };
        std::vector<Row> rows;
        int32_t id = 0;
        for (uint32_t n : {10u, 1000u, 100000u, 8u << 20, 50u << 20}) {
            Row r;
            r.doc = bytes_of(n, n, false);
            r.zdoc = bytes_of(n, n + 1, true);
            MemoryString doc(r.doc.data(), n), zdoc(r.zdoc.data(), n);
            r.rid = insert(s, ++id, &doc, &zdoc);
            ASSERT_FALSE(err_pending()) << n;
            rows.push_back(std::move(r));
            if (n == (8u << 20)) {
                s.end(true);
                // The big ones share no bytes with the cache any more.
            }
            std::vector<a_string *> got = strings_of(rows.back().rid);
            expect_value(got[0], rows.back().doc, &rng);
            expect_value(got[1], rows.back().zdoc, &rng);
            release_all(got);
            // The 50 MB value's bytes are gone from memory before the next.
            if (n == (50u << 20)) rows.back().doc.clear(), rows.back().zdoc.clear();
        }
        s.end(true);
        // Every row again, after the others went through the cache.
        for (size_t i = 0; i + 1 < rows.size(); ++i) {
            std::vector<a_string *> got = strings_of(rows[i].rid);
            expect_value(got[0], rows[i].doc, &rng);
            expect_value(got[1], rows[i].zdoc, &rng);
            release_all(got);
        }
        EXPECT_GT(pages_in_use(), before + (58u << 20) / db->page_size / 2);
        for (Row &r : rows) remove(s, r.rid);
        s.end(true);
        EXPECT_EQ(pages_in_use(), before) << "every page of the deleted rows' values is free again";
        EXPECT_EQ(blob_store_of(db)->pending_count(), 0u);
    });
}

// Replacing a value frees the old one; storing a row's own value again
// shares it (its stored count is raised, then lowered by the replace); a
// value shared by two rows lives until both are gone.
TEST_F(LongRows, UpdatesAndDeletesFreeReplacedValuesOnce) {
    session([&](Session &s) {
        const uint32_t before = pages_in_use();
        const std::vector<uint8_t> a = bytes_of(100000, 1, false), b = bytes_of(120000, 2, false);
        MemoryString sa(a.data(), uint32_t(a.size())), sb(b.data(), uint32_t(b.size()));
        const a_row_id r1 = insert(s, 1, &sa, nullptr);
        s.end(true);
        const uint32_t one = pages_in_use();
        EXPECT_GT(one, before);
        update(s, r1, 1, &sb, nullptr);
        s.end(true);
        EXPECT_GT(pages_in_use(), one);
        MemoryString sa2(a.data(), uint32_t(a.size()));
        update(s, r1, 1, &sa2, nullptr);
        s.end(true);
        EXPECT_EQ(pages_in_use(), one) << "the replaced value's pages went";
        update(s, r1, 1, &sb, nullptr);
        s.end(true);
        const uint32_t with_b = pages_in_use();
        // The row's own value, stored again, and into a second row.
        std::vector<a_string *> got = strings_of(r1);
        update(s, r1, 1, got[0], nullptr);
        const a_row_id r2 = insert(s, 2, got[0], nullptr);
        s.end(true);
        release_all(got);
        EXPECT_EQ(pages_in_use(), with_b) << "shared, not copied";
        std::mt19937 rng(1);
        got = strings_of(r2);
        expect_value(got[0], b, &rng);
        release_all(got);
        remove(s, r1);
        s.end(true);
        EXPECT_EQ(pages_in_use(), with_b) << "the second row still names it";
        got = strings_of(r2);
        expect_value(got[0], b, &rng);
        release_all(got);
        update(s, r2, 2, nullptr, nullptr);
        s.end(true);
        EXPECT_EQ(pages_in_use(), before + 1) << "only the page of the row";
        remove(s, r2);
        s.end(true);
        EXPECT_EQ(pages_in_use(), before);
        EXPECT_EQ(blob_store_of(db)->entry_count(), 0u);
    });
}

// A row whose second value cannot be read whole is not stored, and the
// first value, already written, is given back: nothing is left behind.
TEST_F(LongRows, AFailedRowLeavesNoValueBehind) {
    session([&](Session &s) {
        const uint32_t before = pages_in_use();
        for (uint32_t n : {3000u, 40000u, 300000u}) {
            const std::vector<uint8_t> a = bytes_of(n, n, false), z = bytes_of(n, n + 5, true);
            MemoryString sa(a.data(), n), sz(z.data(), n);
            sz.deliver = n / 2;
            s.begin();
            LongImage image(7, cols, &sa, &sz);
            a_row_id rid{0, 0, ROW_NO_SLOT};
            EXPECT_NE(row_insert(table, &image, nullptr, nullptr, &rid), 715) << n;
            EXPECT_TRUE(err_pending()) << n;
            err_clear();
            s.end(false);
        }
        EXPECT_EQ(pages_in_use(), before) << "no page of the failed rows stays taken";
        uint64_t rows = 0, segments = 0;
        layout()->CountRows(table, &rows, &segments);
        EXPECT_EQ(rows, 0u);
    });
}

// Readers take strings of a row's values and read them whole while a
// writer keeps replacing them: every string reads one whole value (the
// first eight bytes say which), and once every string and the row are
// gone no page stays taken.
TEST_F(LongRows, ReadersKeepReplacedValuesUntilTheyLetGo) {
    constexpr uint32_t kSize = 60000;
    constexpr int kVersions = 24;
    std::vector<std::vector<uint8_t>> values;
    for (int v = 0; v < kVersions; ++v) values.push_back(bytes_of(kSize, uint32_t(v + 100), v % 2 == 0));
    a_row_id rid{};
    uint32_t before = 0;
    session([&](Session &s) {
        before = pages_in_use();
        MemoryString first(values[0].data(), kSize);
        rid = insert(s, 1, &first, &first);
    });
    std::atomic<bool> done{false};
    std::atomic<int> reads{0}, bad{0};
    auto reader = [&](Session &) {
        while (!done.load()) {
            std::vector<a_string *> got = strings_of(rid);
            for (a_string *str : got) {
                if (!str) continue;
                const std::string all = read_range(str, 0, kSize);
                bool matched = false;
                for (const auto &v : values)
                    matched |= all.size() == kSize && memcmp(all.data(), v.data(), kSize) == 0;
                if (!matched) bad++;
                reads++;
            }
            release_all(got);
        }
    };
    auto writer = [&](Session &s) {
        for (int v = 1; v < kVersions; ++v) {
            MemoryString doc(values[v].data(), kSize), zdoc(values[kVersions - v].data(), kSize);
            update(s, rid, 1, &doc, &zdoc);
            s.end(true);
        }
        done = true;
    };
    sessions({reader, reader, reader, writer});
    EXPECT_EQ(bad.load(), 0);
    EXPECT_GT(reads.load(), 0);
    session([&](Session &s) {
        remove(s, rid);
        s.end(true);
        blob_free_pending(db);
        EXPECT_EQ(blob_store_of(db)->pending_count(), 0u);
        EXPECT_EQ(pages_in_use(), before);
    });
}

// Under row versioning a committed delete keeps the row for snapshot
// readers, and its values with it; the cleaner's removal frees them.
TEST_F(LongRows, ValuesOfRowsKeptForSnapshotsGoWhenTheCleanerRemovesThem) {
    vm_snapshots_on(db->version_manager);
    session([&](Session &s) {
        const uint32_t before = pages_in_use();
        const std::vector<uint8_t> a = bytes_of(50000, 3, false);
        MemoryString sa(a.data(), uint32_t(a.size()));
        const a_row_id rid = insert(s, 1, &sa, &sa);
        s.end(true);
        const uint32_t with = pages_in_use();
        remove(s, rid);
        s.end(true);
        EXPECT_EQ(header_flags(rid) & (SEG_DELETED | SEG_DEFERRED), SEG_DELETED | SEG_DEFERRED);
        EXPECT_EQ(pages_in_use(), with) << "kept with the row";
        layout()->CleanPages(table);
        EXPECT_EQ(pages_in_use(), before);
    });
}

// Under row versioning the first update of a row in a transaction copies
// the old image for older readers, which keeps its values; a second update
// in the same transaction replaces an image only that transaction saw, so
// the values of that one go at once.
TEST_F(LongRows, AnUpdateKeepsOnlyTheValuesOfImagesCopiedForReaders) {
    vm_snapshots_on(db->version_manager);
    session([&](Session &s) {
        const std::vector<uint8_t> a = bytes_of(50000, 4, false), b = bytes_of(50000, 5, false),
                                   c = bytes_of(50000, 6, false);
        MemoryString sa(a.data(), 50000), sb(b.data(), 50000), sc(c.data(), 50000);
        const a_row_id rid = insert(s, 1, &sa, nullptr);
        s.end(true);
        update(s, rid, 1, &sb, nullptr);
        const uint32_t after_first = pages_in_use();
        update(s, rid, 1, &sc, nullptr);
        EXPECT_EQ(pages_in_use(), after_first) << "the second image's value went, the copied one's stayed";
        std::mt19937 rng(2);
        std::vector<a_string *> got = strings_of(rid);
        expect_value(got[0], c, &rng);
        release_all(got);
        s.end(true);
    });
}

// A table's pages going (a truncate) while the purge a commit queued gives
// back the copies its updates made for readers: each long value is freed
// once, by whichever of the two reaches it first, and once the copies are
// dropped no page stays taken.
TEST_F(LongRows, TruncatesBesidePurgesFreeEveryValueOnce) {
    vm_snapshots_on(db->version_manager);
    const std::vector<uint8_t> a = bytes_of(20000, 7, false), b = bytes_of(20000, 8, false),
                               c = bytes_of(20000, 9, false);
    session([&](Session &s) {
        const uint32_t before = pages_in_use();
        for (int32_t round = 0; round < 60; ++round) {
            MemoryString sa(a.data(), 20000), sb(b.data(), 20000), sc(c.data(), 20000);
            const a_row_id rid = insert(s, round, &sa, nullptr);
            s.end(true);
            update(s, rid, round, &sb, nullptr);
            update(s, rid, round, &sc, nullptr);
            s.end(true);
            layout()->FreeAllPages(table);
            ASSERT_FALSE(err_pending()) << "round " << round;
        }
        row_versions_drop(layout());
        blob_free_pending(db);
        EXPECT_EQ(blob_store_of(db)->pending_count(), 0u);
        EXPECT_EQ(pages_in_use(), before);
    });
}

class ValueFindings : public a_validate_report {
public:
    void Message(uint32_t number, const std::string &) override { numbers.push_back(number); }
    bool has(uint32_t n) const { return std::find(numbers.begin(), numbers.end(), n) != numbers.end(); }
    std::vector<uint32_t> numbers;
};

// A value on pages of its own shares them with no other value: the last
// page of such a value has room left, but a value of one segment is never
// placed there (the free-space search of the extension pages does not
// offer the page), so freeing the long value, whose pages all go back to
// the file at once, takes no other row's value with it. Values of both
// kinds are interleaved, the long ones then deleted, and every short one
// must still read whole and the table validate in full.
TEST_F(LongRows, ValuesOnPagesOfTheirOwnShareThemWithNoOtherValue) {
    session([&](Session &s) {
        const uint32_t before = pages_in_use();
        const uint32_t ps = db->page_size;
        // Long: two pages and a third filled to a third; short: a quarter
        // of a page, in row segments on the extension pages.
        const uint32_t long_length = 2 * ps + ps / 3, short_length = ps / 4;
        ASSERT_LT(short_length, db->max_segment);
        struct Row {
            a_row_id rid;
            std::vector<uint8_t> doc;
        };
        std::vector<Row> longs, shorts;
        int32_t id = 0;
        for (uint32_t round = 0; round < 24; ++round) {
            Row l;
            l.doc = bytes_of(long_length, 1000 + round, false);
            MemoryString sl(l.doc.data(), long_length);
            l.rid = insert(s, ++id, &sl, nullptr);
            longs.push_back(std::move(l));
            for (int k = 0; k < 3; ++k) {
                Row r;
                r.doc = bytes_of(short_length, 5000 + round * 3 + uint32_t(k), false);
                MemoryString ss(r.doc.data(), short_length);
                r.rid = insert(s, ++id, &ss, nullptr);
                shorts.push_back(std::move(r));
            }
            s.end(true);
        }
        ASSERT_FALSE(err_pending());
        for (Row &l : longs) remove(s, l.rid);
        s.end(true);
        blob_free_pending(db);
        std::mt19937 rng(3);
        for (const Row &r : shorts) {
            std::vector<a_string *> got = strings_of(r.rid);
            expect_value(got[0], r.doc, &rng);
            release_all(got);
        }
        EXPECT_FALSE(err_pending()) << err_current_index();
        err_clear();
        ValueFindings findings;
        EXPECT_EQ(table_validate(table, true, &findings, false, true), VAL_ST_VALID);
        EXPECT_TRUE(findings.numbers.empty());
        for (Row &r : shorts) remove(s, r.rid);
        s.end(true);
        EXPECT_EQ(pages_in_use(), before);
    });
}

// A full validation checks the pages of every long value a row names: a
// chain that runs onto a page outside the value's page map (17161), a page
// of the map that is free (17160); either fails the row (15403).
TEST_F(LongRows, FullValidationChecksTheValuesPages) {
    session([&](Session &s) {
        const uint32_t n = 9 * db->page_size;
        const std::vector<uint8_t> a = bytes_of(n, 1, false), b = bytes_of(n, 2, false);
        MemoryString sa(a.data(), n), sb(b.data(), n);
        const a_row_id ra = insert(s, 1, &sa, nullptr), rb = insert(s, 2, &sb, nullptr);
        s.end(true);
        ValueFindings clean;
        EXPECT_EQ(table_validate(table, true, &clean, false, true), VAL_ST_VALID);
        EXPECT_TRUE(clean.numbers.empty());
        std::vector<a_string *> va = strings_of(ra), vb = strings_of(rb);
        const a_row_id first_a = static_cast<BlobString *>(va[0])->first_segment();
        const a_row_id first_b = static_cast<BlobString *>(vb[0])->first_segment();
        release_all(va);
        release_all(vb);
        // A's first data segment continues into B's chain.
        auto first_next = [&](const a_row_id &to) {
            a_row_cursor c;
            EXPECT_TRUE(c.open(layout(), first_a, a_row_cursor::WRITE));
            layout()->PrepareForChange(c.entry);
            a_segment_header h = c.header();
            const a_row_id was{h.next_page, first_a.dbspace, h.next_slot};
            h.next_page = to.page_index;
            h.next_slot = to.slot;
            segment_write_header(c.segment, h);
            c.release(layout());
            return was;
        };
        const a_row_id kept = first_next(first_b);
        ValueFindings crossed;
        EXPECT_EQ(table_validate(table, true, &crossed, false, true), VAL_ST_FAILED);
        EXPECT_TRUE(crossed.has(BLOB_MSG_PAGE_NOT_IN_MAP));
        EXPECT_TRUE(crossed.has(VAL_MSG_BAD_ROW));
        EXPECT_FALSE(crossed.has(BLOB_MSG_PAGE_FREE));
        err_clear();
        first_next(kept);
        ValueFindings mended;
        EXPECT_EQ(table_validate(table, true, &mended, false, true), VAL_ST_VALID);
        // A page of B's map given back to the file (and out of the arena,
        // so the table's pages still add up).
        uint32_t victim = 0;
        {
            a_row_cursor c;
            ASSERT_TRUE(c.open(layout(), first_b, a_row_cursor::READ));
            a_row_id at = first_b;
            a_segment_header h = c.header();
            c.release(layout());
            while ((h.flags & SEG_CONTINUED) && h.next_page == at.page_index) {
                at = a_row_id{h.next_page, at.dbspace, h.next_slot};
                ASSERT_TRUE(c.open(layout(), at, a_row_cursor::READ));
                h = c.header();
                c.release(layout());
            }
            ASSERT_TRUE(h.flags & SEG_CONTINUED);
            victim = h.next_page;
        }
        blob_table_of(table)->ArenaRemove(victim);
        file->ReleasePageNumber(victim, PAGE_USAGE_TABLE, table->table_id);
        file->FreeDeferredPages();
        ValueFindings freed;
        EXPECT_EQ(table_validate(table, true, &freed, false, true), VAL_ST_FAILED);
        EXPECT_TRUE(freed.has(BLOB_MSG_PAGE_FREE));
        EXPECT_TRUE(freed.has(VAL_MSG_BAD_ROW));
        err_clear();
        // The value's storage is damaged for good: its row goes without
        // touching it (the page-set frees of the table's drop do the rest).
        s.end(true);
    });
}

// The table's pages go (a truncate) while strings read its values: the
// strings still read every byte, even after new rows took the pages, and
// once they let go and the pending pass ran no page stays taken.
TEST_F(LongRows, StringsKeepTheirValuesWhenTheTablesPagesGo) {
    session([&](Session &s) {
        const uint32_t before = pages_in_use();
        const std::vector<uint8_t> big = bytes_of(100000, 3, false), small = bytes_of(1200, 4, true);
        MemoryString sbig(big.data(), uint32_t(big.size())), ssmall(small.data(), uint32_t(small.size()));
        const a_row_id r1 = insert(s, 1, &sbig, nullptr), r2 = insert(s, 2, &ssmall, nullptr);
        s.end(true);
        std::vector<a_string *> v1 = strings_of(r1), v2 = strings_of(r2);
        ASSERT_TRUE(dynamic_cast<BlobString *>(v1[0]) && static_cast<BlobString *>(v1[0])->separate());
        ASSERT_TRUE(dynamic_cast<BlobString *>(v2[0]));
        EXPECT_FALSE(static_cast<BlobString *>(v2[0])->separate()) << "a value of one segment";
        s.begin();
        layout()->FreeAllPages(table);
        s.end(true);
        EXPECT_EQ(layout()->extension.page_count, 0u);
        // New rows take the freed pages.
        const std::vector<uint8_t> other = bytes_of(100000, 9, false), other_small = bytes_of(1200, 10, false);
        for (int32_t i = 0; i < 3; i++) {
            MemoryString so(other.data(), uint32_t(other.size())), sos(other_small.data(), uint32_t(other_small.size()));
            insert(s, 10 + i, &so, nullptr);
            insert(s, 20 + i, &sos, nullptr);
        }
        s.end(true);
        std::mt19937 rng(3);
        expect_value(v1[0], big, &rng);
        expect_value(v2[0], small, &rng);
        release_all(v1);
        release_all(v2);
        blob_free_pending(db);
        s.begin();
        layout()->FreeAllPages(table);
        s.end(true);
        EXPECT_EQ(pages_in_use(), before);
        EXPECT_EQ(blob_store_of(db)->entry_count(), 0u);
        EXPECT_EQ(blob_store_of(db)->pending_count(), 0u);
    });
}

// A work table's row that borrows a value of a base table and then fails
// gives the borrowed reference back to the work table's reference index,
// and leaves the base table's stored count alone.
TEST_F(LongRows, AFailedWorkTableRowGivesItsBorrowedValuesBack) {
    TableDef *work = make_table(101);
    work->flags_d |= 0x20;  // an engine work table
    work->nullable_count = 0;
    work->column_count = 0;
    ASSERT_NE(a_column_def::make_new(work, 1, "id", false, nullptr, kDomainInt), nullptr);
    ASSERT_NE(a_column_def::make_new(work, 2, "doc", true, nullptr, kDomainLongVarchar), nullptr);
    a_column_def *z = a_column_def::make_new(work, 3, "zdoc", true, nullptr, kDomainLongBinary);
    z->flags_b |= COL_B_COMPRESSED;
    work->NumberColumns();
    session([&](Session &s) {
        const std::vector<uint8_t> a = bytes_of(80000, 5, false), b = bytes_of(40000, 6, true);
        MemoryString sa(a.data(), uint32_t(a.size()));
        const a_row_id base_row = insert(s, 1, &sa, nullptr);
        s.end(true);
        std::vector<a_string *> got = strings_of(base_row);
        a_blob_entry *entry = static_cast<BlobString *>(got[0])->entry;
        // A row of the work table that names the value and stores.
        s.begin();
        a_row_id kept{0, 0, ROW_NO_SLOT};
        LongImage ok_image(1, cols, got[0], nullptr);
        ASSERT_EQ(row_insert(work, &ok_image, nullptr, nullptr, &kept), 715);
        BlobRefIndex **slot = blob_table_of(work)->RefIndexSlot();
        ASSERT_TRUE(slot && *slot);
        EXPECT_EQ((*slot)->CountOf(entry), 1u);
        // A second one whose other value ends short: the row fails.
        for (int k = 0; k < 3; k++) {
            MemoryString sz(b.data(), uint32_t(b.size()));
            sz.deliver = uint32_t(b.size() / 2);
            LongImage image(2, cols, got[0], &sz);
            a_row_id rid{0, 0, ROW_NO_SLOT};
            EXPECT_NE(row_insert(work, &image, nullptr, nullptr, &rid), 715);
            EXPECT_TRUE(err_pending());
            err_clear();
        }
        s.end(false);
        EXPECT_EQ((*slot)->CountOf(entry), 1u) << "only the stored row's reference is left";
        release_all(got);
        // The base value still counts its one row and reads whole.
        ValueFindings base;
        EXPECT_EQ(table_validate(table, true, &base, false, true), VAL_ST_VALID);
        EXPECT_TRUE(base.numbers.empty());
        got = strings_of(base_row);
        std::mt19937 rng(5);
        expect_value(got[0], a, &rng);
        release_all(got);
    });
    drop_table(work);
}

// A full validation finds a long value no row names (15405), and passes
// over one whose freeing only waits for the strings still reading it.
TEST_F(LongRows, FullValidationFindsValuesNoRowNames) {
    session([&](Session &s) {
        const std::vector<uint8_t> a = bytes_of(60000, 7, false), b = bytes_of(70000, 8, false);
        MemoryString sa(a.data(), uint32_t(a.size())), sb(b.data(), uint32_t(b.size()));
        const a_row_id ra = insert(s, 1, &sa, nullptr);
        s.end(true);
        ValueFindings clean;
        EXPECT_EQ(table_validate(table, true, &clean, false, true), VAL_ST_VALID);
        // Waiting to be freed: the row went, a string still reads it.
        std::vector<a_string *> va = strings_of(ra);
        remove(s, ra);
        s.end(true);
        ASSERT_EQ(blob_store_of(db)->pending_count(), 1u);
        ValueFindings waiting;
        EXPECT_EQ(table_validate(table, true, &waiting, false, true), VAL_ST_VALID);
        EXPECT_FALSE(waiting.has(VAL_MSG_ORPHAN_VALUE));
        release_all(va);
        // A count one too high: the value outlives its last row.
        const a_row_id rb = insert(s, 2, &sb, nullptr);
        s.end(true);
        std::vector<a_string *> vb = strings_of(rb);
        const a_row_id first = static_cast<BlobString *>(vb[0])->first_segment();
        release_all(vb);
        s.begin();
        ASSERT_TRUE(blob_store_of(db)->add_stored_reference(blob_table_of(table), first));
        s.end(true);
        remove(s, rb);
        s.end(true);
        ValueFindings orphan;
        EXPECT_EQ(table_validate(table, true, &orphan, false, true), VAL_ST_FAILED);
        EXPECT_TRUE(orphan.has(VAL_MSG_ORPHAN_VALUE));
        err_clear();
        // Not a full check: no value is looked at.
        ValueFindings quick;
        EXPECT_EQ(table_validate(table, false, &quick, false, true), VAL_ST_VALID);
    });
}

// Character columns are described by the database's collation of their
// class, which the long values' piece index and character feeds read.
TEST_F(LongRows, CharacterColumnsCarryTheDatabasesCollation) {
    std::shared_ptr<const a_row_shape> shape = blob_row_shape(table);
    ASSERT_EQ(shape->columns.size(), 3u);
    EXPECT_TRUE(shape->columns[1].blob.is_char);
    EXPECT_NE(shape->columns[1].blob.collation, nullptr);
    EXPECT_EQ(shape->columns[1].blob.collation, val_current_collations().database);
    EXPECT_EQ(shape->columns[2].blob.collation, nullptr) << "binary values have none";
}

}  // namespace
}  // namespace table_test
