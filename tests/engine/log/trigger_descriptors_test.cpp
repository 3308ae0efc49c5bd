// Trigger lists and articles: the list of every event and timing (with the
// referential offset from ri_trigger_time), an M trigger as three separate
// descriptors, the order within a list, timing P refused, and articles in
// publication order with their columns reversed.
#include "engine/log/trigger_descriptors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "engine/log/log_table.h"

namespace {

// A negative order stands for a null order column: order_null is set and the value itself becomes
// 0, so the default argument gives a trigger with no order.
TriggerCatalogRow row(uint32_t id, char event, char timing, int order = -1) {
    TriggerCatalogRow r;
    r.trigger_id = id;
    r.event = event;
    r.timing = timing;
    r.order_null = order < 0;
    r.order = uint16_t(order < 0 ? 0 : order);
    return r;
}

// Builds on row() with timing A and a null order, so rows made here can differ in their place in a
// list only through the foreign table and index given.
TriggerCatalogRow referential(uint32_t id, char event, uint32_t table, uint32_t index) {
    TriggerCatalogRow r = row(id, event, 'A');
    r.foreign_table_null = false;
    r.foreign_table_id = table;
    r.foreign_index_null = false;
    r.foreign_index_id = index;
    r.action_null = false;
    r.action = 'C';
    return r;
}

// Follows the next links from the head, so the result shows the order of the list as well as its
// members; a null head gives an empty vector.
std::vector<uint32_t> ids(const TriggerLists &l, uint32_t list) {
    std::vector<uint32_t> out;
    for (const TriggerDescriptor *d = l.Head(list); d; d = d->next) out.push_back(d->trigger_id);
    return out;
}

TEST(TriggerLists, EachEventAndTimingHasItsList) {
    struct Case {
        char event, timing;
        int ri;
        std::vector<uint32_t> lists;
    } cases[] = {
        {'I', 'B', 0, {0}},       {'I', 'A', 0, {1}},  {'I', 'I', 0, {2}},  {'I', 'S', 0, {3}},
        {'I', 'K', 0, {4}},       {'I', 'R', 0, {0}},  {'D', 'A', 0, {6}},  {'U', 'B', 0, {10}},
        {'C', 'K', 0, {14}},      {'B', 'A', 0, {1, 11}},                   {'E', 'I', 0, {7, 12}},
        {'M', 'S', 0, {3, 8, 13}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(1, c.event) + c.timing);
        TriggerLists l;
        LoadTableTriggers(&l, {row(9, c.event, c.timing)}, c.ri, nullptr, nullptr);
        for (uint32_t i = 0; i < TRIGGER_LIST_COUNT; ++i) {
            // Lists outside the expected set must be empty, so a descriptor that also lands in a
            // wrong list fails the case.
            const bool want = std::find(c.lists.begin(), c.lists.end(), i) != c.lists.end();
            EXPECT_EQ(ids(l, i), want ? std::vector<uint32_t>{9} : std::vector<uint32_t>{}) << "list " << i;
        }
    }
}

TEST(TriggerLists, EveryEventOfAnMTriggerGetsItsOwnDescriptor) {
    TriggerLists l;
    LoadTableTriggers(&l, {row(4, 'M', 'B')}, 0, nullptr, nullptr);
    // Timing B adds 0, so the three heads are the block starts. A descriptor has a single next
    // link, so one object could not have a different successor in each list.
    const TriggerDescriptor *a = l.Head(0), *b = l.Head(5), *c = l.Head(10);
    ASSERT_TRUE(a && b && c);
    EXPECT_NE(a, b);
    EXPECT_NE(b, c);
    EXPECT_EQ(a->flags & 1, 1);
}

TEST(TriggerLists, ReferentialOffsetFollowsTheOption) {
    for (int ri : {0, 1}) {
        TriggerLists l;
        std::map<std::pair<uint32_t, uint32_t>, std::string> names = {{{70, 2}, "fk_parent"}};
        LoadTableTriggers(&l, {referential(5, 'D', 70, 2)}, ri, nullptr,
                          [&](uint32_t t, uint32_t i, std::string *n) {
                              // Returns false for an unknown pair, leaving the name unset; only
                              // table 70 with index 2 resolves.
                              auto it = names.find({t, i});
                              if (it == names.end()) return false;
                              *n = it->second;
                              return true;
                          });
        // The row carries timing A, which alone would give 5 + 1 = 6; with the option at 0 the
        // descriptor must be in list 5 instead, so the option decides and not the timing.
        const TriggerDescriptor *d = l.Head(ri == 1 ? 6 : 5);
        ASSERT_NE(d, nullptr) << ri;
        EXPECT_EQ(d->foreign_key_index_name, "fk_parent");
        EXPECT_EQ(d->referential_action, 1u);
    }
}

TEST(TriggerLists, ListsKeepTheirOrder) {
    TriggerLists l;
    LoadTableTriggers(&l,
                      {row(1, 'I', 'B', 5), row(2, 'I', 'B', 1), row(3, 'I', 'B', 5), row(4, 'I', 'B'),
                       referential(10, 'U', 80, 2), referential(11, 'U', 70, 9), referential(12, 'U', 80, 1),
                       referential(13, 'U', 70, 9)},
                      0, nullptr, nullptr);
    // Row 4 has a null order and comes before order 1 of row 2; rows 1 and 3 share order 5 and
    // stay as loaded.
    EXPECT_EQ(ids(l, 0), (std::vector<uint32_t>{4, 2, 1, 3})) << "order values; equal ones in catalog order";
    // The table is compared before the index: (70, 9) precedes (80, 1) although 9 is larger, and
    // rows 11 and 13 with the same pair keep their catalog order.
    EXPECT_EQ(ids(l, 10), (std::vector<uint32_t>{11, 13, 12, 10})) << "(foreign table, foreign index)";
}

TEST(TriggerLists, TimingPIsRefusedAndTheLoadGoesOn) {
    TriggerLists l;
    // The one valid row comes last, so it is reached only if the load passes over all three
    // refused ones.
    LoadTableTriggers(&l, {row(1, 'U', 'P'), row(2, 'I', 'P'), row(3, 'M', 'P'), row(4, 'I', 'A')}, 0, nullptr,
                      nullptr);
    for (uint32_t i = 0; i < TRIGGER_LIST_COUNT; ++i)
        EXPECT_EQ(ids(l, i), i == 1 ? std::vector<uint32_t>{4} : std::vector<uint32_t>{}) << "list " << i;
}

TEST(TriggerLists, AFailedBodyStopsTheLoad) {
    TriggerLists l;
    int seen = 0;
    LoadTableTriggers(&l, {row(1, 'I', 'B'), row(2, 'I', 'B'), row(3, 'I', 'B')}, 0,
                      [&](TriggerDescriptor *, const TriggerCatalogRow &) { return ++seen < 2; }, nullptr);
    EXPECT_EQ(ids(l, 0), std::vector<uint32_t>{1});
}

TEST(Articles, PublicationOrderAndReversedColumns) {
    std::vector<LogArticle> arts;
    std::vector<ArticleCatalogRow> rows(2);
    rows[0].publication_id = 7;
    rows[0].column_ids = {1, 2, 3};
    rows[1].publication_id = 3;
    rows[1].has_subscribe_by = true;
    rows[1].subscribe_by_text = "region";
    rows[1].column_ids = {2};
    // Maps column ids 1 to 3 to numbers 0 to 2 and fails for larger ids, which the last step
    // relies on.
    auto number = [](uint32_t id, uint16_t *n) {
        if (id > 3) return false;
        *n = uint16_t(id - 1);
        return true;
    };
    ASSERT_TRUE(LoadTableArticles(&arts, rows, number, 100));
    ASSERT_EQ(arts.size(), 2u);
    EXPECT_EQ(arts[0].publication_id, 3u);
    EXPECT_EQ(arts[1].publication_id, 7u);
    // Ids 1, 2, 3 become numbers 0, 1, 2 and are stored back to front.
    EXPECT_EQ(arts[1].column_numbers, (std::vector<uint16_t>{2, 1, 0}));
    EXPECT_TRUE(arts[0].has_subscribe_by);
    // The vector still holds the two articles of the first load, so finding it empty shows that a
    // failed load leaves neither old nor partial results.
    rows[0].column_ids.push_back(9);
    EXPECT_FALSE(LoadTableArticles(&arts, rows, number, 100)) << "a column the table does not have";
    EXPECT_TRUE(arts.empty());
}

}  // namespace
