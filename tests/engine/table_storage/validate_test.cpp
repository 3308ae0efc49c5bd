// Table validation: an empty and a filled table validate in both modes; a
// damaged page, page counts that disagree with the page sets, and a row
// count above or below the rows found each fail with their finding and
// 17141; a cancelled validation answers cancelled, never valid; validation
// beside a writer that keeps changing the table reports no difference.
#include <gtest/gtest.h>

#include <atomic>

#include "engine/store/page_cache.h"
#include "engine/table/table_validate.h"
#include "engine/txn/worker_context.h"
#include "tests/engine/table_storage/table_fixture.h"

namespace {

using namespace table_test;

// Keeps the message numbers and drops the texts, so a test asks for one finding with has() or
// takes an empty list as a run without findings.
class Findings : public a_validate_report {
public:
    void Message(uint32_t number, const std::string &) override { numbers.push_back(number); }
    bool has(uint32_t n) const { return std::find(numbers.begin(), numbers.end(), n) != numbers.end(); }
    std::vector<uint32_t> numbers;
};

a_test_row row(int32_t id, size_t note) {
    a_test_row r;
    r.id = id;
    r.has_note = true;
    r.note.assign(note, 'v');
    return r;
}

// Rows 0, 10, 20 and so on get a note 4 bytes short of max_segment and the others one of 40 bytes:
// fill(s, 100) writes 10 long and 90 short rows.
void fill(Session &s, int n) {
    for (int i = 0; i < n; i++) s.insert(row(i, i % 10 == 0 ? s.db->max_segment - 4 : 40));
    s.commit();
}

TEST_F(TableStorage, SoundTablesValidate) {
    session([&](Session &s) {
        for (bool full : {false, true}) {
            Findings f;
            EXPECT_EQ(table_validate(table, full, &f, false, true), VAL_ST_VALID) << "empty table, full " << full;
            EXPECT_TRUE(f.numbers.empty());
        }
        fill(s, 400);
        for (bool full : {false, true}) {
            Findings f;
            EXPECT_EQ(table_validate(table, full, &f, true, false), VAL_ST_VALID) << "full " << full;
            EXPECT_TRUE(f.numbers.empty());
        }
        EXPECT_FALSE(err_pending());
    });
}

TEST_F(TableStorage, ValidationCatchesADamagedPage) {
    session([&](Session &s) {
        std::vector<a_row_id> rids;
        fill(s, 200);
        s.scan(1, false, &rids);
        ASSERT_FALSE(rids.empty());
        // A slot offset pointing into the middle of another segment.
        CacheInfo *e = layout()->Fetch(row_page_id(rids[3]), false);
        cache_note_page_change(e);
        // The slot entries are 2 bytes each behind TPAGE_HEADER, so slot 1 sits at TPAGE_HEADER +
        // 2. The old offset is kept because the repair below writes it back.
        const uint16_t off = tpage_slot_offset(e->image, 1);
        tpage_put16(e->image + TPAGE_HEADER + 2 * 1, uint16_t(off + 3));
        layout()->Release(e);
        Findings f;
        EXPECT_EQ(table_validate(table, true, &f, false, true), VAL_ST_FAILED);
        EXPECT_TRUE(f.has(VAL_MSG_BAD_ROW));
        EXPECT_TRUE(f.has(VAL_MSG_FAILED));
        // The status that came back is also the index of the pending error. It is cleared next so
        // that it cannot be mistaken for an outcome of the second validation.
        EXPECT_EQ(err_current_index(), VAL_ST_FAILED);
        err_clear();
        // Put it right: the table validates again.
        e = layout()->Fetch(row_page_id(rids[3]), false);
        tpage_put16(e->image + TPAGE_HEADER + 2 * 1, off);
        layout()->Release(e);
        Findings again;
        EXPECT_EQ(table_validate(table, true, &again, false, true), VAL_ST_VALID);
    });
}

TEST_F(TableStorage, EveryCountMismatchFails) {
    session([&](Session &s) {
        fill(s, 100);
        struct Case {
            const char *what;
            std::function<void(int)> change;  // +1 / -1 to damage, then undone
            uint32_t finding;
        } cases[] = {
            {"main arena count", [&](int d) { layout()->main.page_count += uint32_t(d); }, VAL_MSG_MAIN_COUNT},
            {"extension arena count", [&](int d) { layout()->extension.page_count += uint32_t(d); }, VAL_MSG_EXT_COUNT},
            {"row count", [&](int d) { layout()->AddRowCount(d); }, VAL_MSG_ROW_COUNT},
        };
        for (const Case &c : cases) {
            for (int d : {+1, -1}) {
                // With d = -1 the page-count cases add uint32_t(-1), 0xFFFFFFFF, which in 32-bit
                // arithmetic takes one away.
                c.change(d);
                Findings f;
                EXPECT_EQ(table_validate(table, false, &f, false, true), VAL_ST_FAILED) << c.what << " " << d;
                EXPECT_TRUE(f.has(c.finding)) << c.what << " " << d;
                err_clear();
                // Undone before the next run; otherwise two counts would be wrong at once and the
                // closing validation could not come out valid.
                c.change(-d);
            }
        }
        Findings f;
        EXPECT_EQ(table_validate(table, false, &f, false, true), VAL_ST_VALID);
    });
}

TEST_F(TableStorage, ACancelledValidationReportsCancelled) {
    session([&](Session &s) {
        fill(s, 50);
        // The cancel is set on this session's own worker before the validation starts, so the
        // outcome does not depend on timing.
        wrk_cancel(wrk_current());
        Findings f;
        EXPECT_EQ(table_validate(table, true, &f, false, true), VAL_ST_CANCELLED);
        EXPECT_TRUE(f.numbers.empty()) << "nothing more is reported";
        EXPECT_TRUE(err_pending());
        // The pending request, the worker's cancel word and the pending error are each reset, so
        // the rest of the session does not run as cancelled.
        wrk_take_cancel_pending(wrk_current());
        __atomic_store_n(&wrk_current()->cancel, 0, __ATOMIC_SEQ_CST);
        err_clear();
    });
}

TEST_F(TableStorage, ValidationBesideAWriterReportsNoDifference) {
    std::atomic<int> stop{0};
    std::atomic<int> results_valid{0}, results{0};
    session([&](Session &s) { fill(s, 100); });
    sessions({[&](Session &s) {
                  // The writer sets stop itself after its last row, so the validator keeps going
                  // for as long as rows are being written. The ids run from 5000 to 5399, clear of
                  // the 0 to 99 that fill wrote.
                  for (int i = 0; i < 400 && !stop.load(); i++) {
                      a_row_id rid = s.insert(row(5000 + i, i % 7 == 0 ? s.db->max_segment - 4 : 30));
                      s.commit();
                      // Rows 0, 3, 6 and so on up to 399 are taken out again after their commit,
                      // 134 of the 400, so the validator meets a table that both gains and loses
                      // rows.
                      if (i % 3 == 0) {
                          EXPECT_EQ(row_mark_and_delete(rid, s.table, s.conn), 715);
                      }
                  }
                  stop = 1;
              },
              [&](Session &) {
                  while (!stop.load()) {
                      Findings f;
                      const int st = table_validate(table, false, &f, true, true);
                      results++;
                      results_valid += st == VAL_ST_VALID;
                      EXPECT_EQ(st, VAL_ST_VALID);
                      EXPECT_TRUE(f.numbers.empty());
                  }
              }});
    EXPECT_EQ(results_valid.load(), results.load());
}

}  // namespace
