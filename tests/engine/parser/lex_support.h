// Shared by the parser tests and the long fuzz run: a request heap, parse
// options, and a run of the lexer over a text under the parser's error
// frame, collecting every token with its text, position and value.
#pragma once

#include <string.h>

#include <string>
#include <vector>

#include "engine/parser/parser.h"
#include "engine/store/heap.h"
#include "tests/engine/store/request_heap.h"
#include "utils/streams/ut_stream.h"

struct LexedToken {
    int token;
    std::string text;
    int offset;
    int line;
    void *value;
};

inline pa_ParseOptions default_parse_options() {
    pa_ParseOptions o;
    memset(&o, 0, sizeof o);
    o.flags = PA_OPT_QUOTED_IDENTIFIER;
    o.decimal_digits = 30;
    return o;
}

// One parse context over a text: kind 7 queues no start token. The heap is
// the caller's, so values stay readable after the run.
struct LexRun {
    pa_ParseContext context;
    pa_ParseStatus status;
    std::vector<LexedToken> tokens;
    int raised = 0;
    size_t max_tokens = 100000;

    // copy_from: start the source copy after that many tokens (as the grammar
    // does at a created object's name) and finish it at the end; -1: never.
    int copy_from = -1;
    pa_Constant *copy = nullptr;

    LexRun(const void *heap, const pa_ParseOptions *options, const std::string &text, Connection *conn = nullptr,
           int copy_after = -1)
        : copy_from(copy_after), input_(text.data(), unsigned(text.size())) {
        pa_context_init(&context, options, conn, heap, nullptr, nullptr);
        pa_parse_status_reset(&status);
        context.status_record = &status;
        pa_statement_begin(&context);
        pa_lexer_start(&context.lexer, &input_, 7);
        context.routine_data = this;
        raised = pa_try(body, &context, &context.frame);
    }
    ~LexRun() { pa_context_release(&context); }
    LexRun(const LexRun &) = delete;
    LexRun &operator=(const LexRun &) = delete;

    std::vector<int> numbers() const {
        std::vector<int> v;
        for (const auto &t : tokens) v.push_back(t.token);
        return v;
    }

private:
    static int body(pa_ParseContext *c) {
        LexRun *run = static_cast<LexRun *>(c->routine_data);
        for (size_t i = 0; i < run->max_tokens; ++i) {
            if (int(i) == run->copy_from) pa_source_copy_begin(&c->lexer, i % 2 == 1);
            int t = pa_next_token(&c->lexer);
            run->tokens.push_back(
                {t, pa_token_text(&c->lexer), c->lexer.token_offset, c->lexer.token_line, c->lexer.value});
            if (t == PA_TOK_END_OF_TEXT) break;
        }
        if (run->copy_from >= 0) run->copy = pa_source_copy_finish(&c->lexer);
        return 0;
    }
    UTBufIStream input_;
};
