// Casts by the type rules whose step is a CAST row with a conversion
// routine (operation 290): folded while building, the cast runs the row's
// routine through a call frame the cast owns, exactly as the compiled cast
// does, so a constant cast gives the value (or the error) the same cast
// gives when it is compiled and run. Text to a number is read by the
// routine's rules (blanks trimmed, an empty text is 0, no exponent for the
// integers), which are not the plain value conversion's.
#include <gtest/gtest.h>

#include <string>

#include "engine/build/dfe_build_heap.h"
#include "engine/builtins/builtin_registry.h"
#include "engine/builtins/cast_table.h"
#include "engine/expr/dfe_base.h"
#include "engine/expr/dfe_builtin.h"
#include "engine/expr/dfe_domain.h"
#include "engine/machine/dfm_compile.h"
#include "engine/values/compare_convert.h"
#include "engine/values/decimal.h"
#include "engine/values/value_convert.h"
#include "tests/engine/build/build_support.h"
#include "tests/engine/build/compiled_run.h"
#include "tests/engine/datetime_builtins/builtin_eval.h"

namespace {

// The value as text: doubles with 17 digits, numerics by their digits,
// the rest as the built-in tests write them.
std::string value_text(const a_value &v) {
    if (v.null) return "NULL";
    char out[300];
    switch (val_class_of_domain(v.domain)) {
    case 10:
    case 11: snprintf(out, sizeof out, "%.17g", val_get_real(v)); return out;
    case 9: {
        const uint8_t *d = reinterpret_cast<const a_numeric_buffer *>(v.word0)->payload;
        return dec_to_text(d, out, 290) > 0 ? std::string(out) : std::string("?");
    }
    default: return builtin_test::value_text(v);
    }
}

struct Source {
    enum { kText, kInt, kDouble } kind;
    std::string text;
    int64_t i;
    double d;
};

class CastPaths {
public:
    CastPaths() {
        blt_registry_start();
        dfm_installCompiler();
    }
    // The cast folded; "node" when it stayed a node.
    std::string Folded(const Source &s, const a_dfe_domain &to, bool *through_row) {
        Build b(&rq.conn);
        dfe_Base *n = b.builder.BuildTableCast(Constant(b, s), to, nullptr, 2, true);
        if (err_pending()) return Failure();
        if (!n->IsConstant()) return "node";
        *through_row = false;
        return Text(n);
    }
    // The cast built unfolded, compiled and run (never evaluated while
    // building).
    std::string Run(const Source &s, const a_dfe_domain &to, bool *through_row) {
        Build b(&rq.conn);
        b.heap->noFolding = true;
        dfe_Base *n = b.builder.BuildTableCast(Constant(b, s), to, nullptr, 2, true);
        if (err_pending()) return Failure();
        // Some step of the chain is a CAST row with a routine.
        *through_row = false;
        for (dfe_Base *c = n; c != nullptr && c->GetKind() == DFE_KIND_Cast; c = c->Child(0)) {
            const dfe_Overload *row = static_cast<dfe_Cast *>(c)->overload;
            if (c->GetOpcode() == 290 && row != nullptr && row->callback != nullptr) *through_row = true;
        }
        a_value v;
        val_init(v);
        const bool ok = compiled_value(v, n, &b.manager);
        std::string t = err_pending() ? Failure() : ok ? value_text(v) : "none";
        val_release(v);
        return t;
    }

private:
    dfe_Base *Constant(Build &b, const Source &s) {
        a_value v;
        val_init(v);
        switch (s.kind) {
        case Source::kText:
            val_set_bytes(v, 15, b.heap, reinterpret_cast<const uint8_t *>(s.text.data()), uint32_t(s.text.size()));
            break;
        case Source::kInt: val_set_int32(v, 5, int32_t(s.i)); break;
        case Source::kDouble: val_set_real(v, 12, s.d); break;
        }
        dfe_Base *n = b.builder.BuildConstantValue(v, nullptr);
        val_release(v);
        return n;
    }
    static std::string Text(dfe_Base *n) {
        a_value v;
        val_init(v);
        n->GetConstantValue(v);
        std::string t = value_text(v);
        val_release(v);
        return t;
    }
    std::string Failure() {
        std::string t = "E" + std::to_string(rq.entry());
        rq.clear();
        return t;
    }
    OnRequest rq;
};

a_dfe_domain domain(int code, int length = 0, int scale = 0) {
    a_dfe_domain d;
    dfe_domain_init(&d, code, length, scale, 0);
    return d;
}

TEST(CastRowFolding, FoldedCastsRunTheirRowsRoutineAsTheCompiledCastDoes) {
    CastPaths paths;
    const struct {
        Source from;
        a_dfe_domain to;
        const char *want;
    } cases[] = {
        {{Source::kText, "42", 0, 0}, domain(5), "42"},
        {{Source::kText, "  -17  ", 0, 0}, domain(5), "-17"},
        {{Source::kText, "", 0, 0}, domain(5), "0"},
        {{Source::kText, "   ", 0, 0}, domain(7), "0"},
        {{Source::kText, "2147483647", 0, 0}, domain(5), "2147483647"},
        {{Source::kText, "2147483648", 0, 0}, domain(5), "E632"},
        {{Source::kText, "9223372036854775807", 0, 0}, domain(7), "9223372036854775807"},
        {{Source::kText, "12x", 0, 0}, domain(5), "E633"},
        {{Source::kText, "1e3", 0, 0}, domain(5), "E633"},
        {{Source::kText, "2.5", 0, 0}, domain(12), "2.5"},
        {{Source::kText, " -1.25e2 ", 0, 0}, domain(12), "-125"},
        {{Source::kText, "3.14159", 0, 0}, domain(9, 10, 2), "3.14"},
        {{Source::kInt, "", 42, 0}, domain(15, 10), "42"},
        {{Source::kInt, "", -2147483647 - 1, 0}, domain(15, 20), "-2147483648"},
        {{Source::kDouble, "", 0, 1.5}, domain(15, 30), "1.5"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.from.text + "/" + std::to_string(c.from.i) + " to " + std::to_string(c.to.domain()));
        bool through_row = false, unused = false;
        const std::string run = paths.Run(c.from, c.to, &through_row);
        const std::string folded = paths.Folded(c.from, c.to, &unused);
        EXPECT_TRUE(through_row) << "the cast reaches a row with a routine";
        EXPECT_EQ(folded, run) << "folded as it runs";
        EXPECT_EQ(folded, c.want);
    }
}

}  // namespace
