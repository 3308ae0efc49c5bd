// The internal tuning parameters: every name engine code reads is set and
// read back through the value kinds a statement can give (switch, integer,
// text, removal by 'OFF' and NULL); names compare without case; unknown
// names and values that are no constant are refused with their errors and
// leave the store as it was; a connection's store goes with it; readers of
// the process-wide store on several threads never see a half-changed entry
// while one thread keeps changing it.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "engine/catalog/tuning.h"
#include "engine/catalog/tuning_names_gen.h"
#include "engine/parser/parse_nodes.h"
#include "engine/request/connection.h"
#include "engine/request/request_context.h"

namespace {

// Parse-tree values as the statement hands them over, in process memory.
class Nodes {
public:
    ~Nodes() {
        for (void *p : made_) free(p);
    }
    const pa_Node *text(uint32_t type, const std::string &s) {
        pa_Constant *c = make<pa_Constant>(PA_CONSTANT_TEXT_OFFSET + s.size() + 1, type);
        c->text_len = uint16_t(s.size());
        memcpy(c->text, s.c_str(), s.size() + 1);
        return c;
    }
    const pa_Node *string(const std::string &s) { return text(E_STRING, s); }
    const pa_Node *integer(int32_t v) {
        pa_IntegerLeaf *n = make<pa_IntegerLeaf>(sizeof(pa_IntegerLeaf), E_INTEGER);
        n->value = v;
        return n;
    }
    const pa_Node *null() { return make<pa_Node>(sizeof(pa_Node), E_NULL); }
    const pa_Node *name(const char *name, const char *qualifier = nullptr) {
        pa_ColumnRef *r = make<pa_ColumnRef>(sizeof(pa_ColumnRef), E_COLUMN);
        r->name = const_cast<char *>(name);
        r->qualifier = const_cast<char *>(qualifier);
        return r;
    }
    const pa_Node *sum(const pa_Node *a, const pa_Node *b) {
        pa_Binary *n = make<pa_Binary>(sizeof(pa_Binary), E_ADD);
        n->left = const_cast<pa_Node *>(a);
        n->right = const_cast<pa_Node *>(b);
        return n;
    }
    // A number beyond 32 bits arrives as a numeric leaf.
    const pa_Node *big_number() { return make<pa_NumericLeaf>(sizeof(pa_NumericLeaf) + 8, E_NUMERIC); }

private:
    template <class T>
    T *make(size_t size, uint32_t type) {
        void *p = calloc(1, size);
        made_.push_back(p);
        T *n = static_cast<T *>(p);
        n->type = type;
        return n;
    }
    std::vector<void *> made_;
};

class Tuning : public ::testing::Test {
protected:
    void SetUp() override {
        request.connection = &conn;
        scope = new RequestScope(&request);
    }
    void TearDown() override {
        tuning_clear(tuning_process_store());
        delete scope;
    }
    uint32_t error() const { return request.error.entry; }
    std::string error_text() const { return std::string(request.error.params); }
    void clear_error() { req_clear_error(&request.error); }
    int count(a_tuning_store *s) {
        int n = 0;
        for (a_tuning_entry *e = s->head; e; e = e->next) ++n;
        return n;
    }

    Connection conn;
    a_request request;
    RequestScope *scope = nullptr;
    Nodes nodes;
};

TEST_F(Tuning, EveryNameIsSetAndReadBackAsEachKind) {
    ASSERT_EQ(TUNING_NAME_COUNT, 29u);
    a_tuning_store *s = tuning_connection_store(&conn);
    for (uint32_t i = 0; i < TUNING_NAME_COUNT; ++i) {
        const char *name = kTuningNames[i];
        SCOPED_TRACE(name);
        EXPECT_TRUE(tuning_is_internal_name(name));
        int32_t v = -7;
        EXPECT_EQ(tuning_get_int(s, name, &v), 0);
        EXPECT_EQ(v, -7) << "a missing entry leaves the out value alone";

        ASSERT_EQ(tuning_set(s, name, nodes.integer(int32_t(1000 + i))), 1);
        EXPECT_EQ(tuning_get_int(s, name, &v), 1);
        EXPECT_EQ(v, int32_t(1000 + i));
        EXPECT_EQ(tuning_flag_is_set(s, name), 0);
        EXPECT_EQ(tuning_get_text(s, name), nullptr);

        ASSERT_EQ(tuning_set(s, name, nodes.string("on")), 1);
        EXPECT_EQ(tuning_flag_is_set(s, name), 1);
        EXPECT_EQ(tuning_get_int(s, name, &v), 0);

        ASSERT_EQ(tuning_set(s, name, nodes.string("fast path")), 1);
        ASSERT_NE(tuning_get_text(s, name), nullptr);
        EXPECT_STREQ(tuning_get_text(s, name), "fast path");
        EXPECT_EQ(tuning_flag_is_set(s, name), 0);
        ASSERT_EQ(tuning_set(s, name, nodes.integer(-3)), 1);
        EXPECT_EQ(tuning_get_text(s, name), nullptr) << "the text went with its kind";
        EXPECT_EQ(tuning_get_int(s, name, &v), 1);
        EXPECT_EQ(v, -3);
    }
    EXPECT_EQ(count(s), 29) << "each name once";
    // Newest first: the last name set is at the front.
    EXPECT_STREQ(s->head->name, kTuningNames[TUNING_NAME_COUNT - 1]);
    EXPECT_EQ(error(), 715u);
    for (uint32_t i = 0; i < TUNING_NAME_COUNT; i += 2) ASSERT_EQ(tuning_set(s, kTuningNames[i], nodes.string("OFF")), 1);
    for (uint32_t i = 1; i < TUNING_NAME_COUNT; i += 2) ASSERT_EQ(tuning_set(s, kTuningNames[i], nodes.null()), 1);
    EXPECT_EQ(s->head, nullptr) << "'OFF' and NULL remove the entries";
}

TEST_F(Tuning, SwitchIntegerAndRemovalAsReadersSeeThem) {
    a_tuning_store *s = tuning_connection_store(&conn);
    ASSERT_EQ(tuning_set(s, "exchange_fanout", nodes.integer(4)), 1);
    int32_t v = 0;
    EXPECT_EQ(tuning_flag_is_set(s, "exchange_fanout"), 0);
    EXPECT_EQ(tuning_get_int(s, "EXCHANGE_FANOUT", &v), 1);
    EXPECT_EQ(v, 4);

    // A name without quotes reads as the same word.
    ASSERT_EQ(tuning_set(s, "Reverse_Build", nodes.name("On")), 1);
    EXPECT_EQ(tuning_flag_is_set(s, "reverse_build"), 1);
    ASSERT_EQ(tuning_set(s, "REVERSE_BUILD", nodes.name("off")), 1);
    EXPECT_EQ(tuning_find(s, "reverse_build"), nullptr);
    EXPECT_EQ(count(s), 1);

    // Removing what is not there changes nothing; a new entry has no value.
    tuning_remove(s, "num_cols");
    a_tuning_entry *e = tuning_find_or_add(s, "num_cols");
    EXPECT_EQ(e->kind, TUNING_NEW);
    EXPECT_EQ(tuning_find_or_add(s, "NUM_COLS"), e);
    EXPECT_EQ(tuning_get_int(s, "num_cols", &v), 0);
    EXPECT_EQ(tuning_flag_is_set(s, "num_cols"), 0);
    tuning_remove(s, "Num_Cols");
    EXPECT_EQ(count(s), 1);

    // Stores are apart: the process-wide one does not see the connection's.
    EXPECT_EQ(tuning_get_int(tuning_process_store(), "exchange_fanout", &v), 0);
    ASSERT_EQ(tuning_set(tuning_process_store(), "exchange_fanout", nodes.integer(8)), 1);
    EXPECT_EQ(tuning_get_int(tuning_process_store(), "exchange_fanout", &v), 1);
    EXPECT_EQ(v, 8);
    EXPECT_EQ(tuning_get_int(s, "exchange_fanout", &v), 1);
    EXPECT_EQ(v, 4);
}

TEST_F(Tuning, UnknownNamesAndValuesThatAreNoConstantAreRefused) {
    a_tuning_store *s = tuning_connection_store(&conn);
    ASSERT_EQ(tuning_set(s, "scan_buf_rows", nodes.integer(64)), 1);
    struct Case {
        const char *what;
        const char *name;
        const pa_Node *value;
        uint32_t entry;
        const char *text;
    } cases[] = {
        {"unknown name", "scan_buf_rowz", nodes.integer(1), 601, "scan_buf_rowz"},
        {"empty name", "", nodes.string("on"), 601, ""},
        {"a prefix of a name", "scan_buf", nodes.integer(1), 601, "scan_buf"},
        {"arithmetic", "scan_buf_rows", nodes.sum(nodes.integer(1), nodes.integer(2)), 600, "<expression>"},
        {"beyond 32 bits", "scan_buf_rows", nodes.big_number(), 600, "<expression>"},
        {"qualified name", "scan_buf_rows", nodes.name("on", "t"), 600, "<expression>"},
        {"no value", "scan_buf_rows", nullptr, 600, "<expression>"},
        {"NUL inside a string", "scan_buf_rows", nodes.string(std::string("a\0b", 3)), 600, "<expression>"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(tuning_set(s, c.name, c.value), 0);
        EXPECT_EQ(error(), c.entry);
        EXPECT_EQ(error_text(), c.text);
        clear_error();
        int32_t v = 0;
        EXPECT_EQ(tuning_get_int(s, "scan_buf_rows", &v), 1) << "the old value stands";
        EXPECT_EQ(v, 64);
        EXPECT_EQ(count(s), 1);
    }
    EXPECT_FALSE(tuning_is_internal_name(nullptr));
    EXPECT_FALSE(tuning_is_internal_name("scan_buf_rows "));
}

TEST_F(Tuning, AConnectionsStoreGoesWithIt) {
    {
        Connection other;
        a_tuning_store *s = tuning_connection_store(&other);
        EXPECT_EQ(tuning_connection_store(&other), s);
        ASSERT_EQ(tuning_set(s, "proc_buf_rows", nodes.string("a text that needs its own copy")), 1);
        ASSERT_EQ(tuning_set(s, "proc_buf_rows_min", nodes.integer(2)), 1);
    }  // the entries and their copies are freed here (a double free ends the process)
    tuning_connection_close(&conn);
    EXPECT_EQ(conn.tuning, nullptr);
}

// One writer keeps turning a parameter of the process-wide store through
// every kind while readers on other threads read it: an integer read is
// always one the writer wrote, a text read under the guard is whole. The
// writer goes on until every reader has read many times while it writes (on
// a loaded machine the readers may start only after a fixed number of
// rounds would be over).
TEST_F(Tuning, ProcessWideStoreUnderConcurrentReadersAndOneWriter) {
    constexpr int kReaders = 6;
    constexpr long kReadsEach = 200;
    a_tuning_store *s = tuning_process_store();
    std::atomic<bool> stop{false};
    std::atomic<long> bad{0};
    std::atomic<long> reads[kReaders];
    for (std::atomic<long> &r : reads) r = 0;
    std::vector<std::thread> readers;
    for (int t = 0; t < kReaders; ++t) {
        readers.emplace_back([&, t] {
            while (!stop.load()) {
                int32_t v = 0;
                if (tuning_get_int(s, "sort_pages_first_run", &v) && (v < 100 || v > 199)) bad++;
                tuning_flag_is_set(s, "sort_pages_first_run");
                {
                    TuningReadGuard guard(s);
                    if (const char *text = tuning_get_text(s, "sort_pages_first_run"))
                        if (strcmp(text, "sixteen pages of sort buffer") != 0) bad++;
                }
                reads[t]++;
            }
        });
    }
    auto every_reader_read_enough = [&] {
        for (const std::atomic<long> &r : reads)
            if (r.load() < kReadsEach) return false;
        return true;
    };
    Nodes local;
    const pa_Node *text = local.string("sixteen pages of sort buffer");
    const pa_Node *on = local.string("ON");
    const pa_Node *off = local.string("OFF");
    std::vector<const pa_Node *> ints;
    for (int i = 0; i < 100; ++i) ints.push_back(local.integer(100 + i));
    int failed_sets = 0;
    for (int round = 0; round < 1000 || !every_reader_read_enough(); ++round) {
        const pa_Node *values[] = {ints[size_t(round % 100)], text, on, off, ints[size_t((round * 7) % 100)]};
        if (tuning_set(s, "sort_pages_first_run", values[round % 5]) != 1) ++failed_sets;
        if (round % 50 == 0 && tuning_set(s, "sort_pages_second_run", local.null()) != 1) ++failed_sets;
        if (failed_sets) break;
    }
    stop = true;
    for (std::thread &t : readers) t.join();
    EXPECT_EQ(failed_sets, 0);
    EXPECT_EQ(bad.load(), 0);
    for (int t = 0; t < kReaders; ++t) EXPECT_GE(reads[t].load(), kReadsEach) << "reader " << t;
}

}  // namespace
