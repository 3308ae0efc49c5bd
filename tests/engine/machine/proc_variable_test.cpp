// Procedure variables and row-variable columns read by compiled code: a
// procedure context made current for the request (engine/procs), variables
// found at their nesting level with the scope's last-found entry reused,
// strings pushed with their own reference, missing things read as NULL;
// names given as text; row-variable columns by key, subkey and column; and requests on real
// threads, each reading its own procedure's variables at the same time.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "engine/build/option_snapshot.h"
#include "engine/ddl/options.h"
#include "engine/machine/dfm_family_ops.h"
#include "engine/machine/dfm_string_shape.h"
#include "engine/machine/dfm_variables.h"
#include "engine/procs/proc_variables.h"
#include "engine/request/conn_settings.h"
#include "engine/server/database.h"
#include "engine/server/name_intern.h"
#include "engine/values/row.h"
#include "engine/values/value.h"
#include "engine/values/value_convert.h"
#include "engine/values/value_string.h"
#include "tests/engine/machine/machine_test_support.h"

namespace {

using machine_test::I;
using machine_test::I2;
using machine_test::Program;

// Interned names stand for themselves: any stable address is an identity.
const char kX[] = "x", kY[] = "y", kZ[] = "z", kMissing[] = "missing";
uint32_t name_word(const char *n) { return uint32_t(reinterpret_cast<uintptr_t>(n)); }

struct Read {
    uint32_t w0;
    int nullFlag;
    uint8_t tag;
};

// Runs one instruction and pops what it pushed.
Read run_read(const machine_test::Instr &in) {
    Program p;
    p.emit(in);
    p.finish(4);
    const dfm_RunState s = p.run();
    Read r{0, s.nullFlag, 0};
    a_stack_cell *c = p.m->valueStack->Pop(&r.tag);
    r.w0 = c->w0;
    if (r.tag != STACK_TAG_PLAIN) stack_release_cell(c->w0, r.tag);
    EXPECT_TRUE(p.m->valueStack->Empty());
    return r;
}

TEST(ProcVariables, VariablesReadAtTheirLevelAndNullWhenMissing) {
    OnRequest rq;
    proc_install_variable_services();
    value_test::RequestHeap heap;
    proc_Context ctx;
    val_set_int32(ctx.variables.Declare(kX, 1, 5)->value, 5, 42);
    a_string *hello = dbstr_new_temp_from_bytes(reinterpret_cast<const uint8_t *>("hello"), 5, heap.owner());
    val_set_string(ctx.variables.Declare(kY, 2, 15)->value, hello, 15);  // takes the reference
    ctx.variables.Declare(kZ, 1, 5);                                     // NULL
    // No context yet: everything NULL.
    EXPECT_EQ(run_read(I2(DFM_OP_var_read, 1, name_word(kX))).nullFlag, 1);
    {
        ProcContextScope current(&rq.req, &ctx);
        const struct {
            const char *name;
            int32_t level;
            uint32_t w0;
            int nullFlag;
        } cases[] = {
            {kX, 1, 42, 0}, {kX, 2, 0, 1}, {kZ, 1, 0, 1}, {kMissing, 1, 0, 1}, {kY, 1, 0, 1},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(c.level));
            const Read r = run_read(I2(DFM_OP_var_read, uint32_t(c.level), name_word(c.name)));
            EXPECT_EQ(r.w0, c.w0);
            EXPECT_EQ(r.nullFlag, c.nullFlag);
            EXPECT_EQ(r.tag, STACK_TAG_PLAIN);
        }
        // A string: pushed with a reference of its own, given back by the pop.
        const uint32_t before = hello->refs;
        const Read y = run_read(I2(DFM_OP_var_read, 2, name_word(kY)));
        EXPECT_EQ(y.w0, uint32_t(reinterpret_cast<uintptr_t>(hello)));
        EXPECT_EQ(y.tag, STACK_TAG_STRING);
        EXPECT_EQ(hello->refs, before);
        EXPECT_EQ(dfm_string_first_byte(hello), 'h');
        EXPECT_EQ(hello->refs, before);

        // The last-found entry serves a repeated lookup at the same level;
        // another level searches.
        const uint32_t s0 = ctx.variables.Searches();
        dfm_Variable *a = dfm_find_variable(&ctx, kX, 1);
        dfm_Variable *b = dfm_find_variable(&ctx, kX, 1);
        EXPECT_EQ(a, b);
        EXPECT_EQ(ctx.variables.Searches(), s0 + 1);
        EXPECT_EQ(dfm_find_variable(&ctx, kX, 3), nullptr);
        EXPECT_EQ(ctx.variables.Searches(), s0 + 2);
        EXPECT_EQ(ctx.variables.currentLevel, 0);  // restored
        // A block's end drops its variables, the last-found one included.
        dfm_find_variable(&ctx, kY, 2);
        ctx.variables.DropFrom(2);
        EXPECT_EQ(dfm_find_variable(&ctx, kY, 2), nullptr);
        EXPECT_EQ(run_read(I2(DFM_OP_var_read, 2, name_word(kY))).nullFlag, 1);
        // A nested procedure's context hides the outer one for its run.
        {
            proc_Context inner;
            val_set_int32(inner.variables.Declare(kX, 1, 5)->value, 5, 7);
            ProcContextScope nested(&rq.req, &inner);
            EXPECT_EQ(run_read(I2(DFM_OP_var_read, 1, name_word(kX))).w0, 7u);
        }
        EXPECT_EQ(run_read(I2(DFM_OP_var_read, 1, name_word(kX))).w0, 42u);
    }
    EXPECT_EQ(proc_current_context(), nullptr);
}

// A name given as text finds the variable declared under its interned
// identity, whatever the letter case (the database's collation for names),
// at the scope's current level only; the lookup keeps no name of its own,
// and without a database no text names anything.
TEST(ProcVariables, NamesAsTextFindTheirVariableUnderTheNameCollation) {
    OnRequest rq;
    Database *db = new Database("vars", "vars.db");
    rq.conn.database = db;
    proc_Context ctx;
    InternedName *total = name_intern("Total", 5);
    ASSERT_NE(total, nullptr);
    dfm_Variable *declared = ctx.variables.Declare(total->canonical, 1, 5);
    val_set_int32(declared->value, 5, 42);
    InternedName *other = name_intern("Other", 5);
    ctx.variables.Declare(other->canonical, 2, 5);
    const struct {
        const char *text;
        int32_t level;
        bool found;
    } cases[] = {
        {"Total", 1, true}, {"TOTAL", 1, true}, {"total", 1, true}, {"Totals", 1, false}, {"Tota", 1, false},
        {"", 1, false},     {"Total", 2, false}, {"Other", 1, false}, {"OTHER", 2, true},
    };
    for (const auto &c : cases) {
        ctx.variables.currentLevel = c.level;
        dfm_Variable *v = var_scope_find_text(&ctx.variables, c.text);
        EXPECT_EQ(v != nullptr, c.found) << c.text << " at " << c.level;
        if (c.found && c.level == 1) {
            EXPECT_EQ(v, declared) << c.text;
        }
    }
    EXPECT_EQ(nametab_count(db->names), 2u) << "only the declared names stay interned";
    EXPECT_EQ(var_scope_find_text(nullptr, "Total"), nullptr);
    rq.conn.database = nullptr;
    ctx.variables.currentLevel = 1;
    EXPECT_EQ(var_scope_find_text(&ctx.variables, "Total"), nullptr) << "no database, no name";
    nametab_release(total);
    nametab_release(other);
    db->Release();
}

// A context's own option snapshot: taken from the connection when the
// context is first made current, taken afresh at each refresh of that
// connection's options while it is current (another connection's refresh
// leaves it), and by an outer context made current again after a refresh
// during a nested call; retaking it keeps its memory as it was.
TEST(ProcVariables, ContextOptionSnapshotsFollowTheirConnectionsRefreshes) {
    proc_install_option_refresh();
    OnRequest rq;
    rq.req.connection = &rq.conn;
    Connection stranger;
    const uint32_t precision = 2 * optsnap_option_row(OPTSNAP_PRECISION);
    const uint32_t date_format = 2 * optsnap_option_row(OPTSNAP_DATE_FORMAT);
    auto set = [&](Connection &c, uint32_t p, const char *format) {
        opt_set(&c.options, precision, p);
        opt_set_text(&c.options, date_format, format);
        conn_refresh_settings(&c);
    };
    auto text_of = [](const a_option_snapshot *s) {
        const a_option_string *v = optsnap_string_value(s, OPTSNAP_DATE_FORMAT);
        return v != nullptr ? std::string(v->text, v->length_word >> 1) : std::string("<none>");
    };
    set(rq.conn, 20, "YYYY-MM-DD");
    proc_Context outer, inner;
    EXPECT_EQ(outer.Options(), nullptr);
    {
        ProcContextScope running(&rq.req, &outer);
        ASSERT_NE(outer.Options(), nullptr);
        EXPECT_EQ(optsnap_int_value(outer.Options(), OPTSNAP_PRECISION), 20u);
        EXPECT_EQ(text_of(outer.Options()), "YYYY-MM-DD");
        EXPECT_EQ(outer.Options()->read_mask, (1u << OPTSNAP_PRECISION) | (1u << OPTSNAP_DATE_FORMAT));
        set(stranger, 12, "DD.MM.YYYY");
        EXPECT_EQ(optsnap_int_value(outer.Options(), OPTSNAP_PRECISION), 20u) << "another connection's refresh";
        set(rq.conn, 25, "MM/DD/YYYY");
        EXPECT_EQ(outer.Options()->read_mask, 0u) << "a fresh snapshot, a fresh mask";
        EXPECT_EQ(optsnap_int_value(outer.Options(), OPTSNAP_PRECISION), 25u);
        EXPECT_EQ(text_of(outer.Options()), "MM/DD/YYYY");
        {
            ProcContextScope nested(&rq.req, &inner);
            EXPECT_EQ(optsnap_int_value(inner.Options(), OPTSNAP_PRECISION), 25u);
            set(rq.conn, 31, "YYYY/MM/DD");
            EXPECT_EQ(optsnap_int_value(inner.Options(), OPTSNAP_PRECISION), 31u);
            EXPECT_EQ(optsnap_int_value(outer.Options(), OPTSNAP_PRECISION), 25u) << "not current";
        }
        EXPECT_EQ(optsnap_int_value(outer.Options(), OPTSNAP_PRECISION), 31u) << "current again";
        EXPECT_EQ(text_of(outer.Options()), "YYYY/MM/DD");
        const uint32_t pages = heap_page_count(outer.Options());
        std::string long_format(2000, 'D');
        for (int i = 0; i < 300; i++) set(rq.conn, uint32_t(10 + i % 20), long_format.c_str());
        EXPECT_EQ(text_of(outer.Options()), long_format);
        EXPECT_LE(heap_page_count(outer.Options()), pages + 1) << "old snapshots are given back";
    }
    // Outside its run the context keeps the snapshot it had; made current
    // again after a refresh, it takes the new options.
    set(rq.conn, 9, nullptr);
    EXPECT_EQ(optsnap_int_value(outer.Options(), OPTSNAP_PRECISION), 29u);
    {
        ProcContextScope again(&rq.req, &outer);
        EXPECT_EQ(optsnap_int_value(outer.Options(), OPTSNAP_PRECISION), 9u);
        EXPECT_EQ(text_of(outer.Options()), "<none>");
    }
    conn_set_refresh_hook(nullptr);
}

TEST(ProcVariables, RowVariableColumnsByKeySubkeyAndColumn) {
    OnRequest rq;
    proc_install_variable_services();
    value_test::RequestHeap heap;
    dfv_RowValues *row = dfv_RowValues::NewCleared(heap.owner(), 3);
    a_value v;
    val_init(v);
    val_set_int32(v, 5, 99);
    row->SetValue(0, v);
    row->SetNullTyped(1, 5);  // defined, NULL; column 2 stays undefined
    row->ValuePtr(1)->defined = 1;
    proc_Context ctx;
    ctx.AddRowVariable(7, 2, row);
    ProcContextScope current(&rq.req, &ctx);
    const struct {
        uint32_t column, key;
        uint16_t subkey;
        uint32_t w0;
        int nullFlag;
        bool ref;
    } cases[] = {
        {0, 7, 2, 99, 0, true},  {1, 7, 2, 0, 1, true},   {2, 7, 2, 0, 1, false},
        {0, 7, 3, 0, 1, false},  {0, 8, 2, 0, 1, false},  {9, 7, 2, 0, 1, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.column) + " of " + std::to_string(c.key) + "/" + std::to_string(c.subkey));
        const Read r = run_read(I2(DFM_OP_rowvarcol_read, c.subkey, c.column, c.key));
        EXPECT_EQ(r.w0, c.w0);
        EXPECT_EQ(r.nullFlag, c.nullFlag);
        a_value *at = dfm_rowvar_column_ref(&ctx, c.column, c.key, c.subkey);
        EXPECT_EQ(at != nullptr, c.ref);
        if (at != nullptr) {
            EXPECT_EQ(at, row->ValuePtr(c.column));
        }
    }
    // A defined NULL column is copied as NULL and answers false; a missing
    // one leaves the target alone.
    a_value out;
    val_init(out);
    val_set_int32(out, 5, 1);
    EXPECT_FALSE(dfm_rowvar_column_read(&ctx, 1, 7, 2, out));
    EXPECT_TRUE(out.null);
    val_set_int32(out, 5, 1);
    EXPECT_FALSE(dfm_rowvar_column_read(&ctx, 2, 7, 2, out));
    EXPECT_FALSE(out.null);
    ctx.RemoveRowVariable(7, 2);
    EXPECT_EQ(run_read(I2(DFM_OP_rowvarcol_read, 2, 0, 7)).nullFlag, 1);
    delete row;
}

// Requests on their own threads, each inside its own procedure, read their
// own variables while the others make theirs current and drop them.
TEST(ProcVariables, RequestsOnThreadsReadOnlyTheirOwnProcedure) {
    proc_install_variable_services();
    std::atomic<int> wrong{0}, reads{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &wrong, &reads] {
            OnRequest rq;
            for (int round = 0; round < 60; ++round) {
                proc_Context ctx;
                val_set_int32(ctx.variables.Declare(kX, 1, 5)->value, 5, t * 1000 + round);
                ProcContextScope current(&rq.req, &ctx);
                Program p;
                p.emit(I2(DFM_OP_var_read, 1, name_word(kX)));
                p.finish(4);
                for (int k = 0; k < 20; ++k) {
                    const dfm_RunState s = p.run();
                    const uint32_t got = p.m->valueStack->Pop()->w0;
                    if (s.nullFlag != 0 || got != uint32_t(t * 1000 + round)) ++wrong;
                    ++reads;
                }
            }
        });
    }
    for (std::thread &th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(reads.load(), 4 * 60 * 20);
}

}  // namespace
