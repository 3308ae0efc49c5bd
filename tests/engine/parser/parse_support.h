// Shared by the driver and grammar tests: one whole parse of a text through
// pa_run_parser, under a grammar's tables (the SQL grammar's by default),
// with every token the driver read and every reduction it made.
#pragma once

#include <string.h>

#include <string>
#include <vector>

#include "engine/parser/parser.h"
#include "tests/engine/parser/lex_support.h"

struct ParseRun {
    RequestHeap heap;
    pa_ParseOptions options = default_parse_options();
    pa_ParseContext context;
    pa_ParseStatus status;
    pa_Statement *root = nullptr;
    std::vector<int> tokens;
    std::vector<int> reductions;

    explicit ParseRun(const std::string &text, int kind = 0, const pa_ParseTables *tables = nullptr,
                      a_flagger_settings *flagger = nullptr, uint32_t option_flags = 0)
        : text_(text), input_(text_.data(), unsigned(text_.size())) {
        options.flags |= option_flags;
        pa_context_init(&context, &options, nullptr, heap.owner(), nullptr, flagger);
        if (tables != nullptr) context.tables = tables;
        context.trace = &ParseRun::trace;
        context.trace_data = this;
        memset(&status, 0x5A, sizeof status);
        pa_run_parser(&context, &input_, kind, &status, &root);
    }
    ~ParseRun() { pa_context_release(&context); }
    ParseRun(const ParseRun &) = delete;
    ParseRun &operator=(const ParseRun &) = delete;

    bool ok() const { return status.code == PA_STATUS_SUCCESS || status.code == PA_STATUS_FLAGGER_WARNING; }

private:
    static void trace(void *data, int event, int value) {
        ParseRun *run = static_cast<ParseRun *>(data);
        (event == 0 ? run->tokens : run->reductions).push_back(value);
    }
    std::string text_;
    UTBufIStream input_;
};

// The text of a chain of constant pieces.
inline std::string chain_string(const pa_Constant *c) {
    std::string s;
    for (; c != nullptr; c = c->next_piece) s.append(c->text, c->text_len);
    return s;
}
