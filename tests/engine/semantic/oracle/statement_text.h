// The text a statement tree prints as (the server dialect), for the oracle
// tests that run a rewritten statement on PostgreSQL.
#pragma once

#include <string>

#include "engine/parser/unparser.h"
#include "utils/streams/ut_stream.h"

namespace annotation_test {

class StatementTextSink final : public UTOStream {
public:
    explicit StatementTextSink(std::string *out) : out_(out) {}
    unsigned Write(const void *src, unsigned n) override {
        out_->append(static_cast<const char *>(src), n);
        return n;
    }

private:
    std::string *out_;
};

// The tree printed as what `kind` says it is (PA_UNPARSE_STATEMENTS,
// PA_UNPARSE_SEARCH_CONDITION, ...); "<not printable>" when the printer
// refuses it.
inline std::string unparsed_text(const void *root, uint32_t kind) {
    std::string text;
    int ok;
    {
        StatementTextSink sink(&text);
        uint8_t window[512];
        UTOStreamBuffer out(&sink, window, sizeof window);
        pa_ParseStatus status;
        pa_parse_status_reset(&status);
        pa_UnparseSettings settings{nullptr, PA_DIALECT_SERVER, false, false};
        ok = pa_unparse(&out, nullptr, nullptr, nullptr, &settings, &status, root, kind, false, true, 0, nullptr);
    }
    return ok == 1 ? text : std::string("<not printable>");
}

inline std::string statement_text(const pa_Statement *statement) {
    return unparsed_text(statement, PA_UNPARSE_STATEMENTS);
}

}  // namespace annotation_test
