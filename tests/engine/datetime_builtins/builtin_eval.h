// What the date/time and string built-in tests share: an SQL expression
// parsed, built by the builder (through the registry's descriptors and
// factories) and run by the byte-code machine, its value as text; the
// statement options the call reads; values as text by their domain.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>

#include <string>

#include "engine/build/dfe_build_heap.h"
#include "engine/build/option_snapshot.h"
#include "engine/builtins/builtin_registry.h"
#include "engine/expr/dfe_base.h"
#include "engine/machine/dfm_compile.h"
#include "engine/values/datetime.h"
#include "engine/values/value.h"
#include "engine/values/value_string.h"
#include "tests/engine/build/build_support.h"

namespace builtin_test {

// Text of a value: "NULL", digits for integers, the bytes of a string,
// "YYYY-MM-DD", "HH:MM:SS.ffffff" and "YYYY-MM-DD HH:MM:SS.ffffff" for the
// date, time and timestamp domains.
inline std::string value_text(const a_value &v) {
    if (v.null) return "NULL";
    char text[64];
    switch (v.domain) {
    case 25:
        snprintf(text, sizeof text, "%02u:%02u:%02u.%06u", unsigned(v.word0 / 60), unsigned(v.word0 % 60),
                 unsigned(v.word1 / 1000000), unsigned(v.word1 % 1000000));
        return text;
    case 26:
    case 27: {
        a_datetime_parts p;
        dt_timestamp_to_parts(a_timestamp{uint32_t(v.word0), v.domain == 27 ? v.word1 : 0}, &p);
        if (v.domain == 26)
            snprintf(text, sizeof text, "%04u-%02u-%02u", p.year, p.month + 1u, p.day);
        else
            snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u.%06u", p.year, p.month + 1u, p.day, p.hour,
                     p.minute, p.second, unsigned(p.micros));
        return text;
    }
    default: break;
    }
    if (v.owner == VAL_OWNER_STRING) {
        auto *s = reinterpret_cast<a_string *>(v.word0);
        std::string out(s->length, '\0');
        if (s->length != 0) out.resize(dbstr_read(s, 0, reinterpret_cast<uint8_t *>(&out[0]), s->length));
        return out;
    }
    const int c = val_class_of_domain(v.domain);
    const uint64_t w = uint64_t(v.word1) << 32 | uint32_t(v.word0);
    switch (c) {
    case 2:
    case 4:
    case 6: return std::to_string(uint32_t(v.word0));
    case 3: return std::to_string(int16_t(v.word0));
    case 5: return std::to_string(int32_t(v.word0));
    case 7: return std::to_string(int64_t(w));
    case 8: return std::to_string(w);
    case 1: return std::to_string(uint32_t(v.word0) & 1);
    default: return "?";
    }
}

// The value of a constant node, as value_text writes it.
inline std::string constant_text(dfe_Base *n) {
    a_value v;
    val_init(v);
    n->GetConstantValue(v);
    std::string t = value_text(v);
    val_release(v);
    return t;
}

// A connection with a build heap; Eval answers an expression's value as
// text, "E<entry>" when building or running it raised an error (the error
// is cleared). Options set through Set apply to the expressions built
// after.
struct Evaluator {
    OnRequest rq;
    Build b{&rq.conn};
    Evaluator() {
        blt_registry_start();
        dfm_installCompiler();
    }
    a_option_snapshot *options() { return const_cast<a_option_snapshot *>(dfe_heap_options(b.heap)); }
    void Set(int entry, uint32_t value) { options()->values[entry] = value; }

    std::string Eval(const std::string &sql) {
        int entry = 0;
        const std::string out = EvalValue(sql, &entry);
        if (entry != 0) return "E" + std::to_string(entry);
        return out;
    }
    std::string EvalValue(const std::string &sql, int *entry) {
        *entry = 0;
        Parsed p(sql);  // the built nodes may point into the parse: kept to the end
        if (!p.run.ok()) return "PARSE";
        dfe_Base *n = b.builder.BuildExpr(p.node());
        if (err_pending() || n == nullptr) {
            *entry = int(rq.entry());
            if (getenv("ORV_SHOW_ERRORS") != nullptr) fprintf(stderr, "%s: %s\n", sql.c_str(), error_text(rq).c_str());
            rq.clear();
            return "";
        }
        a_value v;
        val_init(v);
        const bool ok = dfm_evaluateNow(v, n, &b.manager, nullptr, nullptr);
        std::string out = ok ? value_text(v) : "";
        val_release(v);
        if (err_pending() || !ok) {
            *entry = int(rq.entry());
            if (getenv("ORV_SHOW_ERRORS") != nullptr) fprintf(stderr, "%s: %s\n", sql.c_str(), error_text(rq).c_str());
            rq.clear();
            return "";
        }
        return out;
    }
};

}  // namespace builtin_test
