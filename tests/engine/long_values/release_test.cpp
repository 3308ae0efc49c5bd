// Sharing and releasing long values: a value copied to another row of its
// table is shared (stored count raised), freed once when its last row and
// its last string are gone; a random run keeps stored counts, entries and
// the pending-free set in agreement and gives every page back; pending
// values whose table cannot be opened stay pending; an unopenable table
// fails the request instead of stopping the server; work tables count
// their shared values in a reference index.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <thread>

#include "engine/table/blob_ref_index.h"
#include "engine/table/row_ptr.h"
#include "tests/engine/long_values/long_value_fixture.h"
#include "utils/tasking/task.h"

namespace {

class Release : public LongValueFixture {
protected:
    struct Row {
        std::vector<uint8_t> bytes;
        uint32_t value;  // which value the row names
    };
    uint32_t stored_count(const a_row_id &rid) {
        uint8_t hdr[BLOBHDR_LONG];
        uint32_t n = 0;
        if (!blob_read_header(table.get(), rid, hdr, &n)) return 0xFFFFFFFFu;
        return page_get16(hdr, BLOBHDR_OFF_REFS);
    }
    void set_stored_count(const a_row_id &rid, uint16_t count) {
        a_row_cursor c;
        ASSERT_TRUE(c.open(table.get(), blob_header_row_id(rid), a_row_cursor::WRITE));
        page_put16(c.segment + SEG_HEADER_CONTINUED, BLOBHDR_OFF_REFS, count);
        c.release(table.get());
    }
    a_blob_reference reference_of(a_blob_column *col, const std::vector<uint8_t> &row) {
        PhysString p(store.get(), table.get(), col, row.data());
        return p.reference;
    }
    // The row's string on a heap.
    a_string *heap_string(a_blob_column *col, const std::vector<uint8_t> &row) {
        PhysString p(store.get(), table.get(), col, row.data());
        return p.clone_to_heap(nullptr, false);
    }
    void drop_row(a_blob_column *col, const std::vector<uint8_t> &row) {
        PhysString p(store.get(), table.get(), col, row.data());
        p.unpin();
    }
};

TEST_F(Release, SharedValueIsFreedOnceByItsLastReference) {
    const uint32_t before = pages_in_use();
    a_blob_column col;
    const std::vector<uint8_t> bytes = bytes_of(3 * kStorePageSize, 1);
    MemoryString src(bytes.data(), uint32_t(bytes.size()));
    std::vector<uint8_t> a, b, c;
    ASSERT_NE(store_into(&a, &col, &src), 0u);
    const a_blob_reference ra = reference_of(&col, a);
    ASSERT_TRUE(ra.flags & BLOBREF_SEPARATE);
    EXPECT_EQ(stored_count(ra.rid), 1u);
    // Copying the row's value into two more rows shares it.
    a_string *s = heap_string(&col, a);
    ASSERT_NE(store_into(&b, &col, s), 0u);
    ASSERT_NE(store_into(&c, &col, s), 0u);
    EXPECT_EQ(reference_of(&col, b).rid.page_index, ra.rid.page_index);
    EXPECT_EQ(stored_count(ra.rid), 3u);
    const uint32_t with_value = pages_in_use();
    EXPECT_GT(with_value, before);
    drop_row(&col, a);
    drop_row(&col, b);
    EXPECT_EQ(stored_count(ra.rid), 1u);
    // The last row goes while the string still reads the value: it stays
    // readable and pending until the string lets go.
    drop_row(&col, c);
    EXPECT_EQ(store->pending_count(), 1u);
    EXPECT_EQ(read_range(s, 100, 50), std::string(bytes.begin() + 100, bytes.begin() + 150));
    EXPECT_EQ(pages_in_use(), with_value);
    dbstr_release(s);
    EXPECT_EQ(store->pending_count(), 0u);
    EXPECT_EQ(store->entry_count(), 0u);
    EXPECT_EQ(pages_in_use(), before) << "the value's pages came back once";
}

TEST_F(Release, PinnedCountIsNeverChanged) {
    a_blob_column col;
    const std::vector<uint8_t> bytes = bytes_of(2 * kStorePageSize, 2);
    MemoryString src(bytes.data(), uint32_t(bytes.size()));
    std::vector<uint8_t> a, b;
    ASSERT_NE(store_into(&a, &col, &src), 0u);
    const a_blob_reference ra = reference_of(&col, a);
    set_stored_count(ra.rid, BLOB_REFS_PINNED);
    a_string *s = heap_string(&col, a);
    ASSERT_NE(store_into(&b, &col, s), 0u);
    EXPECT_NE(reference_of(&col, b).rid.page_index, ra.rid.page_index) << "a pinned value is copied";
    dbstr_release(s);
    drop_row(&col, a);
    EXPECT_EQ(stored_count(ra.rid), BLOB_REFS_PINNED) << "never freed";
    drop_row(&col, b);
}

// Random stores, copies, deletes and strings over a handful of values:
// after every step each value's stored count is the number of rows naming
// it, a value is pending exactly when no row names it and strings still
// read it, and after everything is dropped no page stays taken.
TEST_F(Release, RandomRunKeepsCountsAndPendingSetInStep) {
    const uint32_t before = pages_in_use();
    std::mt19937 rng(12345);
    a_blob_column col;
    std::vector<std::vector<uint8_t>> contents;
    std::vector<a_row_id> value_rid;
    std::vector<Row> rows;
    std::multimap<uint32_t, a_string *> strings;  // value -> live heap strings
    std::vector<bool> freed;
    auto live_rows = [&](uint32_t v) {
        uint32_t n = 0;
        for (const Row &r : rows) n += r.value == v;
        return n;
    };
    for (int step = 0; step < 300; ++step) {
        const int op = int(rng() % 10);
        if (op < 2 || rows.empty()) {
            // A new value.
            contents.push_back(bytes_of(kStorePageSize + rng() % (4 * kStorePageSize), rng()));
            MemoryString src(contents.back().data(), uint32_t(contents.back().size()));
            Row r;
            ASSERT_NE(store_into(&r.bytes, &col, &src), 0u);
            r.value = uint32_t(contents.size() - 1);
            value_rid.push_back(reference_of(&col, r.bytes).rid);
            freed.push_back(false);
            rows.push_back(r);
        } else if (op < 5) {
            // A copy of a row's value through its string.
            const Row &from = rows[rng() % rows.size()];
            a_string *s = heap_string(&col, from.bytes);
            ASSERT_NE(s, nullptr);
            Row r;
            ASSERT_NE(store_into(&r.bytes, &col, s), 0u);
            r.value = from.value;
            ASSERT_EQ(reference_of(&col, r.bytes).rid.page_index, value_rid[from.value].page_index);
            rows.push_back(r);
            dbstr_release(s);
        } else if (op < 7) {
            // A string kept alive for a while.
            const Row &from = rows[rng() % rows.size()];
            strings.emplace(from.value, heap_string(&col, from.bytes));
        } else if (op < 9) {
            // A row deleted.
            const size_t i = rng() % rows.size();
            drop_row(&col, rows[i].bytes);
            rows.erase(rows.begin() + long(i));
        } else if (!strings.empty()) {
            auto it = strings.begin();
            std::advance(it, long(rng() % strings.size()));
            const uint32_t v = it->first;
            EXPECT_EQ(read_range(it->second, 7, 9),
                      std::string(contents[v].begin() + 7, contents[v].begin() + 16));
            dbstr_release(it->second);
            strings.erase(it);
        }
        uint32_t pending = 0;
        for (uint32_t v = 0; v < contents.size(); ++v) {
            const uint32_t n = live_rows(v);
            const bool read = strings.count(v) != 0;
            if (n == 0 && !read) {
                freed[v] = true;
                continue;
            }
            ASSERT_FALSE(freed[v]) << "value " << v << " came back";
            ASSERT_EQ(stored_count(value_rid[v]), n) << "value " << v << " step " << step;
            const bool is_pending = store->pending_test(value_rid[v]);
            ASSERT_EQ(is_pending, n == 0) << "value " << v << " step " << step;
            pending += is_pending;
        }
        ASSERT_EQ(store->pending_count(), pending);
    }
    for (auto &s : strings) dbstr_release(s.second);
    for (const Row &r : rows) drop_row(&col, r.bytes);
    EXPECT_EQ(store->pending_count(), 0u);
    EXPECT_EQ(store->entry_count(), 0u);
    EXPECT_EQ(pages_in_use(), before) << "no page leaked";
}

// A value left pending whose table cannot be opened (a lock time-out)
// stays pending; the next pass frees it.
TEST_F(Release, PendingValueWaitsForItsTable) {
    const uint32_t before = pages_in_use();
    a_blob_column col;
    const std::vector<uint8_t> bytes = bytes_of(9 * kStorePageSize, 4);
    MemoryString src(bytes.data(), uint32_t(bytes.size()));
    std::vector<uint8_t> a;
    ASSERT_NE(store_into(&a, &col, &src), 0u);
    const a_blob_reference ra = reference_of(&col, a);
    // As when the table's pages are given back while a string reads it.
    set_stored_count(ra.rid, 0);
    store->pending_add(ra.rid);
    tables.refuse = true;
    EXPECT_EQ(store->free_pending(), 0u);
    EXPECT_TRUE(error_pending()) << "the refusal is the request's error";
    EXPECT_EQ(store->pending_count(), 1u) << "kept for the next pass";
    clear_error();
    tables.refuse = false;
    EXPECT_EQ(store->free_pending(), 1u);
    EXPECT_EQ(store->pending_count(), 0u);
    EXPECT_EQ(tables.opens, tables.releases);
    EXPECT_EQ(pages_in_use(), before);
}

// A pending value that a string still reads is not freed by the pending
// pass (its pages would go from under the string); the string's last
// release frees it.
TEST_F(Release, APendingPassLeavesValuesStringsStillRead) {
    const uint32_t before = pages_in_use();
    a_blob_column col;
    const std::vector<uint8_t> bytes = bytes_of(9 * kStorePageSize, 8);
    MemoryString src(bytes.data(), uint32_t(bytes.size()));
    std::vector<uint8_t> a;
    ASSERT_NE(store_into(&a, &col, &src), 0u);
    a_string *s = heap_string(&col, a);
    drop_row(&col, a);
    EXPECT_EQ(store->pending_count(), 1u);
    EXPECT_EQ(store->free_pending(), 0u);
    EXPECT_EQ(store->pending_count(), 1u);
    std::vector<uint8_t> back(bytes.size());
    EXPECT_EQ(dbstr_read(s, 0, back.data(), uint32_t(back.size())), back.size());
    EXPECT_EQ(back, bytes) << "still readable after the pass";
    dbstr_release(s);
    EXPECT_EQ(store->pending_count(), 0u);
    EXPECT_EQ(pages_in_use(), before);
}

// A string over a value of a table that cannot be opened: the request
// gets the error and no string; the server goes on.
TEST_F(Release, UnopenableTableFailsTheRequest) {
    tables.refuse = true;
    a_blob_entry *e = store->find(a_row_id{30, 0, 1}, 999, nullptr, false, nullptr);
    EXPECT_EQ(e, nullptr);
    EXPECT_TRUE(error_pending());
    EXPECT_EQ(store->entry_count(), 0u);
}

// Tasks asking for the entry of one value at once share one entry.
TEST_F(Release, ConcurrentFindsShareOneEntry) {
    const a_row_id rid{40, 0, 1};
    std::atomic<int> go{0};
    std::vector<std::thread> threads;
    std::vector<a_blob_entry *> seen(4 * 200);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            tsk_current_or_adopt();
            while (!go.load()) {
            }
            for (int i = 0; i < 200; ++i) seen[size_t(t * 200 + i)] = store->find(rid, kUserTable, table.get(), false, nullptr);
        });
    }
    go = 1;
    for (auto &th : threads) th.join();
    for (a_blob_entry *e : seen) ASSERT_EQ(e, seen[0]);
    EXPECT_EQ(store->live_refs(rid, false), 800u);
    EXPECT_EQ(store->entry_count(), 1u);
    // Released from several threads: the last one frees the entry only.
    threads.clear();
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            tsk_current_or_adopt();
            for (int i = 0; i < 200; ++i) store->entry_release(seen[size_t(t * 200 + i)], 1);
        });
    }
    for (auto &th : threads) th.join();
    EXPECT_EQ(store->entry_count(), 0u);
}

// Three rows of a work table copying one value: one index entry counting
// 3 and 3 more entry references; the stored count stays 1; dropping the
// work table's index gives the references back.
TEST_F(Release, WorkTableCountsSharedValues) {
    CacheBlobTable work(&db, file, 0xFFF00009u, true);
    tables.Add(&work);
    a_blob_column col;
    const std::vector<uint8_t> bytes = bytes_of(2 * kStorePageSize, 6);
    MemoryString src(bytes.data(), uint32_t(bytes.size()));
    std::vector<uint8_t> a;
    ASSERT_NE(store_into(&a, &col, &src), 0u);
    const a_blob_reference ra = reference_of(&col, a);
    a_string *s = heap_string(&col, a);
    ASSERT_EQ(store->live_refs(ra.rid, false), 1u);
    std::vector<uint8_t> w[3];
    for (auto &row : w) ASSERT_NE(store_into(&row, &col, s, &work), 0u);
    ASSERT_NE(work.ref_index(), nullptr);
    BlobString *bs = static_cast<BlobString *>(s);
    EXPECT_EQ(work.ref_index()->CountOf(bs->entry), 3u);
    EXPECT_EQ(store->live_refs(ra.rid, false), 4u);
    EXPECT_EQ(stored_count(ra.rid), 1u);
    {
        // The work table's row reads the source table's value.
        PhysString p(store.get(), &work, &col, w[1].data());
        EXPECT_EQ(p.value_table_id(), kUserTable);
    }
    EXPECT_EQ(work.ref_index()->Release(bs->entry, 1), 2u);
    EXPECT_EQ(store->live_refs(ra.rid, false), 3u);
    work.drop_ref_index();
    EXPECT_EQ(store->live_refs(ra.rid, false), 1u);
    dbstr_release(s);
    drop_row(&col, a);
    EXPECT_EQ(store->entry_count(), 0u);
}

}  // namespace

namespace {

// The table's pages are given back while a string still reads one of its
// values: the value leaves the table's arena, stays readable, and goes
// when the string does.
TEST_F(Release, ValueInUseSurvivesItsTablesPages) {
    const uint32_t before = pages_in_use();
    a_blob_column col;
    for (uint32_t n : {3 * kStorePageSize, 9 * kStorePageSize}) {
        const std::vector<uint8_t> bytes = bytes_of(n, n);
        MemoryString src(bytes.data(), n);
        std::vector<uint8_t> a, small;
        ASSERT_NE(store_into(&a, &col, &src), 0u);
        MemoryString tiny(bytes.data(), 500);
        ASSERT_NE(store_into(&small, &col, &tiny), 0u) << "a row segment on a shared page";
        const a_blob_reference ra = reference_of(&col, a);
        a_string *s = heap_string(&col, a);
        EXPECT_FALSE(store->detach_in_use(table.get(), ra.rid.page_index + 1000)) << "no such value in use";
        EXPECT_TRUE(store->detach_in_use(table.get(), ra.rid.page_index));
        EXPECT_EQ(store->pending_count(), 1u);
        EXPECT_FALSE(table->ArenaContains(ra.rid.page_index));
        table->DropPages();
        EXPECT_EQ(read_range(s, n - 100, 100), std::string(bytes.end() - 100, bytes.end()));
        dbstr_release(s);
        EXPECT_EQ(store->pending_count(), 0u);
        EXPECT_EQ(pages_in_use(), before) << n;
    }
}

}  // namespace

namespace {

// Threads share one stored value: each stores copies of it into rows of
// its own, reads it through strings, and drops rows and strings in random
// order while the others do the same. The value goes exactly once, when
// the last row and the last string are gone, and no page stays taken.
TEST_F(Release, ThreadsDroppingSharedReferences) {
    const uint32_t before = pages_in_use();
    a_blob_column col;
    const std::vector<uint8_t> bytes = bytes_of(6 * kStorePageSize, 21);
    MemoryString src(bytes.data(), uint32_t(bytes.size()));
    std::vector<uint8_t> first;
    ASSERT_NE(store_into(&first, &col, &src), 0u);
    a_string *seed = heap_string(&col, first);
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            tsk_current_or_adopt();
            std::mt19937 rng(uint32_t(t) * 77 + 1);
            std::vector<std::vector<uint8_t>> rows;
            std::vector<a_string *> strings;
            for (int i = 0; i < 150; ++i) {
                const int op = int(rng() % 4);
                if (op == 0 || rows.empty()) {
                    std::vector<uint8_t> row(64, 0);
                    if (!blob_store_value(store.get(), table.get(), &col, seed, row.data(), nullptr)) ++bad;
                    rows.push_back(row);
                } else if (op == 1) {
                    PhysString p(store.get(), table.get(), &col, rows[rng() % rows.size()].data());
                    strings.push_back(p.clone_to_heap(nullptr, false));
                } else if (op == 2) {
                    const size_t k = rng() % rows.size();
                    PhysString p(store.get(), table.get(), &col, rows[k].data());
                    p.unpin();
                    rows.erase(rows.begin() + long(k));
                } else if (!strings.empty()) {
                    const size_t k = rng() % strings.size();
                    if (read_range(strings[k], 4000, 8) != std::string(bytes.begin() + 4000, bytes.begin() + 4008)) ++bad;
                    dbstr_release(strings[k]);
                    strings.erase(strings.begin() + long(k));
                }
            }
            for (a_string *s : strings) dbstr_release(s);
            for (auto &row : rows) {
                PhysString p(store.get(), table.get(), &col, row.data());
                p.unpin();
            }
        });
    }
    for (auto &th : threads) th.join();
    EXPECT_EQ(bad.load(), 0);
    const a_blob_reference ref = reference_of(&col, first);
    EXPECT_EQ(stored_count(ref.rid), 1u) << "only the first row names it now";
    dbstr_release(seed);
    drop_row(&col, first);
    EXPECT_EQ(store->pending_count(), 0u);
    EXPECT_EQ(store->entry_count(), 0u);
    EXPECT_EQ(pages_in_use(), before);
}

}  // namespace
