// Calls of built-in callbacks over a call frame, with string arguments (or
// NULLs) given as bytes, on a connection whose temporary strings spill into
// the fixture's temporary file: the result's bytes, or none for NULL, and
// the error row the call left (0 for none, cleared afterwards).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/expr/dfe_domain.h"
#include "engine/machine/dfm_call_frame.h"
#include "engine/request/request_error.h"
#include "engine/values/value_string.h"
#include "tests/engine/temp_strings/temp_string_fixture.h"

typedef std::optional<std::string> Bytes;

enum : int { DOM_VARCHAR = 15, DOM_LONG_VARCHAR = 16, DOM_NVARCHAR = 19, DOM_LONG_NVARCHAR = 20,
             DOM_VARBINARY = 22, DOM_LONG_BINARY = 23, DOM_INT = 5, DOM_XML = 33 };

class CallFixture : public TempStringFixture {
protected:
    struct Outcome {
        Bytes result;
        int error = 0;              // the error row left, 0 none
        std::string params;         // the error's parameters, '|' between
    };
    // args: bytes, or none for NULL; each argument a long varchar unless
    // arg_domains names another domain.
    Outcome call(int (*cb)(dfm_CallFrame *), int result_domain, const std::vector<Bytes> &args,
                 const std::vector<int> &arg_domains = {}) {
        a_dfe_domain d;
        dfe_domain_init(&d, result_domain, 0, 0, 0);
        dfm_CallFrame f(d, nullptr);
        f.SetArgCount(uint32_t(args.size()));
        f.BeginArgs();
        for (size_t i = 0; i < args.size(); ++i) {
            const int dom = i < arg_domains.size() ? arg_domains[i] : DOM_LONG_VARCHAR;
            if (!args[i]) {
                f.SetArgNull(uint32_t(i));
            } else {
                f.SetArgString(uint32_t(i), temp_with(*args[i]));
            }
            f.GetArg(uint32_t(i))->domain = uint8_t(dom);
        }
        f.EndArgs();
        dfm_CallContext ctx{nullptr, nullptr, &conn, 0, {}};
        f.eval_context = &ctx;
        cb(&f);
        Outcome o;
        if (!f.result.null) {
            a_string *s = val_string(f.result);
            o.result = s != nullptr ? read_all(s) : std::string();
        }
        if (err_pending()) {
            o.error = err_current_index();
            for (int i = 0; req_error_param(&request.error, i) != nullptr; ++i)
                o.params += (i ? "|" : "") + std::string(req_error_param(&request.error, i));
            err_clear();
        }
        f.eval_context = nullptr;
        return o;
    }
};
