// Calls of the built-ins' callbacks over a call frame on a connection:
// arguments as values (integers, texts, NULLs), the result as its text or
// integer, and the error row the call left (cleared after).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/expr/dfe_domain.h"
#include "engine/machine/dfm_call_frame.h"
#include "engine/request/request_error.h"
#include "engine/values/value.h"
#include "engine/values/value_convert.h"
#include "engine/values/value_string.h"
#include "tests/engine/temp_strings/temp_string_fixture.h"

enum : int { D_SMALLINT = 3, D_INT = 5, D_UINT = 6, D_UBIGINT = 8, D_CHAR = 14, D_VARCHAR = 15,
             D_LONG_VARCHAR = 16, D_BINARY = 21, D_RID = 29, D_TINYINT = 2, D_BIT = 1 };

struct Arg {
    enum Kind { NUL, INT, TEXT, WORDS } kind;
    int64_t number = 0;
    std::string text;
    int domain = D_INT;
    uint32_t w0 = 0, w1 = 0;
};
inline Arg Null(int domain = D_INT) { return Arg{Arg::NUL, 0, "", domain}; }
inline Arg Int(int64_t x, int domain = D_INT) { return Arg{Arg::INT, x, "", domain}; }
inline Arg Text(const std::string &s) { return Arg{Arg::TEXT, 0, s, D_LONG_VARCHAR}; }
inline Arg Words(uint32_t w0, uint32_t w1, int domain) { return Arg{Arg::WORDS, 0, "", domain, w0, w1}; }

struct MiscOutcome {
    bool null = true;
    std::string text;     // a string result's bytes
    int64_t number = 0;   // an integer result
    int error = 0;        // the error row left, 0 none
    std::string param;    // its first parameter
};

// A new temporary string holding the text, and a string's bytes.
inline DbTempString *misc_text(const std::string &text) {
    DbTempString *s = dbstr_new_temp(nullptr, 100, 1, nullptr, nullptr, false);
    EXPECT_TRUE(dbstr_append_bytes(s, reinterpret_cast<const uint8_t *>(text.data()), uint32_t(text.size())));
    return s;
}
inline std::string misc_bytes(a_string *s) {
    std::string out(s->length, '\0');
    out.resize(dbstr_read(s, 0, reinterpret_cast<uint8_t *>(&out[0]), s->length));
    return out;
}

// The callback called on the connection with the arguments (texts as new
// temporary strings) and a result of the domain; the error it left is
// taken from the current request and cleared.
inline MiscOutcome misc_call(Connection *conn, int (*cb)(dfm_CallFrame *), int result_domain,
                             const std::vector<Arg> &args) {
    a_dfe_domain d;
    dfe_domain_init(&d, result_domain, 0, 0, 0);
    dfm_CallFrame f(d, nullptr);
    f.SetArgCount(uint32_t(args.size()));
    f.BeginArgs();
    for (size_t i = 0; i < args.size(); ++i) {
        const Arg &a = args[i];
        const uint32_t n = uint32_t(i);
        switch (a.kind) {
        case Arg::NUL: f.SetArgNull(n); break;
        case Arg::TEXT: f.SetArgString(n, misc_text(a.text)); break;
        case Arg::INT: f.SetArgWords(n, uint32_t(a.number), uint32_t(uint64_t(a.number) >> 32)); break;
        case Arg::WORDS: f.SetArgWords(n, a.w0, a.w1); break;
        }
        f.GetArg(n)->domain = uint8_t(a.domain);
    }
    f.EndArgs();
    dfm_CallContext ctx{nullptr, nullptr, conn, 0, {}};
    f.eval_context = &ctx;
    cb(&f);
    MiscOutcome o;
    o.null = f.result.null != 0;
    if (!o.null) {
        if (f.result.owner == VAL_OWNER_STRING) {
            a_string *s = val_string(f.result);
            o.text = s != nullptr ? misc_bytes(s) : std::string();
        } else {
            o.number = val_get_int64(f.result);
        }
    }
    if (err_pending()) {
        o.error = err_current_index();
        const char *p = req_error_param(&req_current()->error, 0);
        o.param = p != nullptr ? p : "";
        err_clear();
    }
    f.eval_context = nullptr;
    return o;
}

class MiscCallFixture : public TempStringFixture {
protected:
    using Outcome = MiscOutcome;
    Outcome call(int (*cb)(dfm_CallFrame *), int result_domain, const std::vector<Arg> &args) {
        return misc_call(&conn, cb, result_domain, args);
    }
};
