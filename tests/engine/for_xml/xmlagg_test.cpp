// xmlagg at run time: the aggregate its factory builds over a string, an
// xml and a binary column, compiled into an aggregate program and run over
// random groups of rows (NULLs, empty values, markup and multibyte
// characters, one group long enough to continue on temporary pages), as a
// grouping operator will run it: the accumulators given their start value
// for each group, the program run once per row. Each group's value is
// python3's: the non-empty values escaped (saxutils-style, quotes too),
// kept (xml) or in Base64 (binary), joined without a separator; NULL when
// no value added anything.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "engine/build/dfe_build_context.h"
#include "engine/build/dfe_factory.h"
#include "engine/build/dfe_scope.h"
#include "engine/builtins/builtin_registry.h"
#include "engine/expr/dfe_aggregate.h"
#include "engine/expr/dfe_base.h"
#include "engine/expr/dfe_meta.h"
#include "engine/machine/dfm_compile.h"
#include "engine/machine/dfm_machine.h"
#include "engine/request/request_error.h"
#include "engine/values/row.h"
#include "engine/values/value.h"
#include "engine/values/value_string.h"
#include "engine/xml/xml_text.h"
#include "tests/engine/build/build_support.h"
#include "tests/engine/build/scope_support.h"
#include "tests/engine/temp_strings/temp_string_fixture.h"
#include "tests/support/python_oracle.h"
#include "tests/support/run_program.h"

namespace {

// kXmlAgg is the key for a_dfe_meta::find_by_id below; the D_ values are the domains given to the
// input columns and expected on the results.
enum : int { kXmlAgg = 226, D_VARCHAR = 15, D_VARBINARY = 22, D_XML = 33 };
// One ordinal serves for the input row, the column nodes, the aggregates and the result row, so
// the order of these names has to match the order in domains.
enum : unsigned { kS, kX, kV, kColumns };

class XmlAgg : public TempStringFixture {
protected:
    void SetUp() override {
        TempStringFixture::SetUp();
        blt_registry_start();
        dfm_installCompiler();
        xml_install_builtin_services();
    }
};

TEST_F(XmlAgg, RandomGroupsWithNullsAgainstPython) {
    Build b(&conn);
    dfe_BuildContext context;
    context.Init(&b.manager);
    dfe_LocationScope *scope = context.NewChildScope();
    dfv_RowValues *input = dfv_RowValues::New(b.heap, kColumns);
    const int domains[kColumns] = {D_VARCHAR, D_XML, D_VARBINARY};
    dfe_Base *col[kColumns];
    a_dfe_row *row = a_dfe_row::create(b.heap, kColumns);
    for (unsigned c = 0; c < kColumns; ++c) {
        col[c] = scope_test::column(b.heap, int32_t(c));
        dfe_domain_init(&col[c]->domain, domains[c], c == kV ? 40 : 300, 0, 0);
        // The columns have to be declared nullable, since set() stores NULLs in them at run time.
        col[c]->flags |= DFE_FLAG_NULLABLE;
        row->set_node(c, col[c]);
    }
    // The binding ties the column nodes to the slots of input, so it comes before the compile, and
    // set() can later feed the program just by changing input. The row object is needed only for
    // this call; the column nodes themselves are used again below.
    scope->BindToRow(input, row, false);
    a_dfe_row::destroy(row);

    const a_dfe_meta *meta = a_dfe_meta::find_by_id(kXmlAgg);
    ASSERT_NE(meta, nullptr);
    ASSERT_NE(meta->factory, nullptr);
    dfe_Base *agg[kColumns];
    for (unsigned c = 0; c < kColumns; ++c) {
        dfe_Base *args[4] = {col[c], nullptr, nullptr, nullptr};
        agg[c] = meta->factory->BuildFromArgs(&b.builder, meta, nullptr, args);
        ASSERT_NE(agg[c], nullptr) << err_current_index();
        ASSERT_TRUE(agg[c]->IsKind(DFE_KIND_Aggregate));
        EXPECT_EQ(agg[c]->domain.domain(), D_XML);
    }
    // The order in this row fixes the result slots: aggregate i is initialised in and read from
    // slot i of resultRow.
    dfm_ByteMachine *m = context.CompileExprs(context.NewScope(scope), scope_test::row_of(b.heap, {agg[0], agg[1], agg[2]}));
    ASSERT_NE(m, nullptr) << err_current_index();

    // A null pointer means SQL NULL, while a pointer to an empty string stores a real empty value;
    // the test needs both.
    auto set = [&](unsigned c, const std::string *text) {
        if (text == nullptr) {
            input->SetNullTyped(c, domains[c]);
            return;
        }
        a_value v;
        val_init(v);
        val_set_string(v, temp_with(*text), domains[c]);
        input->SetValue(c, v);
        val_release(v);
    };
    // Hex keeps the separators ; , and | out of the data. "~" stands for NULL, and "?" can never
    // equal the oracle's hex or "~", so a non-NULL value without a string shows up as a mismatch.
    auto result = [&](unsigned i) {
        const a_value &v = *m->resultRow->ValuePtr(i);
        if (v.null) return std::string("~");
        EXPECT_EQ(v.domain, D_XML);
        a_string *s = val_string(v);
        return s != nullptr ? hex_text(read_all(s)) : std::string("?");
    };
    // Each piece is a whole UTF-8 character, so any concatenation still decodes in the oracle.
    const char *pieces[] = {"a", "Z", " ", "<", ">", "&", "\"", "'", "\t", "\n", "é", "日", "😀"};
    // "&amp;" shows that xml is kept as it is: escaping it again would give "&amp;amp;".
    const char *fragments[] = {"<e/>", "<f a=\"1\">x</f>", "text", "&amp;", "<g>日</g>"};
    // A fixed seed repeats the same groups on every run; adding or moving a draw changes all the
    // data after it.
    std::mt19937 rng(8226);
    std::vector<std::string> lines;
    for (int group = 0; group < 40; ++group) {
        // This runs even for a group without rows, whose result is then the start value alone;
        // without it a group would continue from the previous one's value.
        for (unsigned i = 0; i < kColumns; ++i)
            dfe_aggregate_init_value(agg[i], m->resultRow, i, m->resultRow->heap_anchor);
        // Group 0 has no rows, group 1 only NULLs, group 2 only empty
        // values, group 3 is long.
        const int rows = group == 0 ? 0 : group == 3 ? 2500 : int(rng() % 25);
        std::string cells;
        for (int r = 0; r < rows; ++r) {
            std::string s, x, v;
            // Group 3 draws 0 to 39 pieces a row, about 19.5 on average; with a quarter of its
            // 2500 rows NULL, that is roughly 36,000 pieces before escaping.
            const size_t n = group == 2 ? 0 : rng() % (group == 3 ? 40 : 12);
            for (size_t i = 0; i < n; ++i) s += pieces[rng() % (sizeof pieces / sizeof pieces[0])];
            if (group != 2)
                for (int i = int(rng() % 3); i > 0; --i) x += fragments[rng() % (sizeof fragments / sizeof fragments[0])];
            for (size_t i = group == 2 ? 0 : rng() % 8; i > 0; --i) v += char(rng() % 256);
            const bool ns = group == 1 || rng() % 4 == 0, nx = group == 1 || rng() % 4 == 0,
                       nv = group == 1 || rng() % 4 == 0;
            set(kS, ns ? nullptr : &s);
            set(kX, nx ? nullptr : &x);
            set(kV, nv ? nullptr : &v);
            // The program takes its arguments from input, so all three columns must be set before
            // this call.
            m->Evaluate(nullptr);
            ASSERT_FALSE(err_pending()) << err_current_index();
            // A row with "a", NULL and an empty binary becomes "61,~,". Even a row of three empty
            // values leaves ",,", so cells is empty only for a group without rows, which the
            // oracle relies on.
            cells += std::string(cells.empty() ? "" : ";") + (ns ? "~" : hex_text(s)) + "," + (nx ? "~" : hex_text(x)) +
                     "," + (nv ? "~" : hex_text(v));
        }
        // The results are turned into text here, before the next group's start values overwrite
        // the slots.
        lines.push_back(cells + "|" + result(0) + "|" + result(1) + "|" + result(2));
    }
    delete m;
    delete input;
    // Base64 is applied to each value before joining, so padding can stand in the middle: the
    // one-byte values "a" and "b" give "YQ==Yg==", not the encoding of "ab".
    expect_oracle_agrees(R"PY(
import base64, sys
from xml.sax.saxutils import escape

def agg(parts):
    parts = [p for p in parts if p is not None and p != b'']
    return b''.join(parts).hex() if parts else '~'
def esc(b):
    return escape(b.decode('utf-8'), {'"': '&quot;', "'": '&apos;'}).encode('utf-8')

with open(sys.argv[1]) as f, open(sys.argv[2], 'w') as out:
    for line in f:
        cells, *got = line.rstrip('\n').split('|')
        rows = [[None if x == '~' else bytes.fromhex(x) for x in r.split(',')] for r in cells.split(';')] if cells else []
        want = [agg([esc(r[0]) if r[0] is not None else None for r in rows]),
                agg([r[1] for r in rows]),
                agg([base64.b64encode(r[2]) if r[2] is not None else None for r in rows])]
        out.write('ok\n' if want == got else 'want %s got %s\n' % ([w[:80] for w in want], [g[:80] for g in got]))
)PY",
                         lines);
}

}  // namespace
