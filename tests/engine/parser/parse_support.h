// Shared by the driver and grammar tests: one whole parse of a text through
// pa_run_parser, under a grammar's tables (the SQL grammar's by default),
// with every token the driver read and every reduction it made.
#pragma once

#include <stdio.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/parser/parser.h"
#include "engine/parser/unparser.h"
#include "tests/engine/parser/lex_support.h"

struct ParseRun {
    RequestHeap heap;
    pa_ParseOptions options = default_parse_options();
    pa_ParseContext context;
    pa_ParseStatus status;
    pa_Statement *root = nullptr;
    std::vector<int> tokens;
    std::vector<int> reductions;

    // setup, when given, runs on the ready context before the parse (a
    // trigger's correlation names, say).
    explicit ParseRun(const std::string &text, int kind = 0, const pa_ParseTables *tables = nullptr,
                      a_flagger_settings *flagger = nullptr, uint32_t option_flags = 0,
                      const std::function<void(pa_ParseContext *)> &setup = nullptr)
        : text_(text), input_(text_.data(), unsigned(text_.size())) {
        options.flags |= option_flags;
        pa_context_init(&context, &options, nullptr, heap.owner(), nullptr, flagger);
        if (tables != nullptr) context.tables = tables;
        if (setup) setup(&context);
        context.trace = &ParseRun::trace;
        context.trace_data = this;
        memset(&status, 0x5A, sizeof status);
        pa_run_parser(&context, &input_, kind, &status, &root);
        if (recording() && ok() && tables == nullptr && flagger == nullptr && !setup &&
            (kind == 0 || kind == 4 || kind == 5))
            parsed_statements().push_back({text, kind, options.flags});
    }
    // Every statement text a plain ParseRun of a statement entry (kinds 0,
    // 4 and 5) parsed, with its kind and option flags: the round-trip test
    // reads them back after all the tests.
    struct Parsed {
        std::string text;
        int kind;
        uint32_t flags;
    };
    static std::vector<Parsed> &parsed_statements() {
        static std::vector<Parsed> all;
        return all;
    }
    static bool &recording() {
        static bool on = true;
        return on;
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

// Runs body(context) under a new error frame of the context: 0, or -1 when
// it raised.
inline int run_under_frame(pa_ParseContext *context, const std::function<void(pa_ParseContext *)> &body) {
    context->routine_data = const_cast<std::function<void(pa_ParseContext *)> *>(&body);
    return pa_try(
        +[](pa_ParseContext *c) -> int {
            (*static_cast<std::function<void(pa_ParseContext *)> *>(c->routine_data))(c);
            return 0;
        },
        context, &context->frame);
}

inline char *identifier_of(pa_ParseContext *c, const char *text) {
    return pa_constant_intern(c, E_IDENT, text, strlen(text), false);
}

// The source copy of a definition, started at its name as the grammar does.
inline std::string kept_source(const char *text, uint32_t flags,
                        const std::function<pa_Statement *(pa_ParseContext *, char *)> &make) {
    RequestHeap heap;
    pa_ParseOptions options = default_parse_options();
    options.flags |= flags;
    pa_ParseContext context;
    pa_context_init(&context, &options, nullptr, heap.owner(), nullptr, nullptr);
    pa_ParseStatus status;
    pa_parse_status_reset(&status);
    context.status_record = &status;
    pa_statement_begin(&context);
    std::string t(text);
    UTBufIStream in(t.data(), unsigned(t.size()));
    pa_lexer_start(&context.lexer, &in, 7);
    pa_Statement *made = nullptr;
    std::function<void(pa_ParseContext *)> body = [&](pa_ParseContext *c) {
        for (int i = 0; i < 3; ++i) pa_next_token(&c->lexer);
        char *object = identifier_of(c, pa_token_text(&c->lexer));
        pa_source_copy_begin(&c->lexer, false);
        while (pa_next_token(&c->lexer) != 0) {
        }
        made = make(c, object);
    };
    std::string out;
    if (run_under_frame(&context, body) != 0)
        out = std::string("<raised> ") + status.text;
    else
        out = made != nullptr && made->source_text != nullptr ? chain_string(made->source_text) : "<none>";
    if (!context.lexer.source_copy.Empty()) out += " <copy left>";
    pa_context_release(&context);
    return out;
}


// What pa_unparse answered and printed.
struct Printed {
    int result = 0;
    int code = 0;
    std::string text;
};

// A tree (a statement list, an expression ...: the unparse kind) printed
// under the option flags, in the dialect, as a kept definition or not.
inline Printed print_tree(const void *root, uint32_t kind, uint16_t dialect, uint32_t flags, bool stored,
                          size_t area_size = 1 << 16) {
    pa_ParseOptions options = default_parse_options();
    options.flags = flags;
    pa_UnparseSettings settings{&options, dialect, false, stored};
    std::vector<char> area(area_size);
    UTBufOStream out(area.data(), unsigned(area.size()));
    pa_ParseStatus status;
    Printed p;
    p.result = pa_unparse(&out, nullptr, nullptr, nullptr, &settings, &status, root, kind, false, false, 0, nullptr);
    p.code = status.code;
    p.text.assign(area.data(), out.Length());
    return p;
}

// A password hasher for tests: deterministic and free of the password's
// bytes.
inline int test_password_hasher(const char *user, const char *password, char *out, size_t size) {
    unsigned h = 7;
    for (const char *p = user; *p; ++p) h = h * 31 + uint8_t(*p);
    for (const char *p = password; *p; ++p) h = h * 31 + uint8_t(*p);
    return snprintf(out, size, "H%08x", h) < int(size) ? 1 : 0;
}
