// The lexer's fuzz loop, shared by the short run in the test program and the
// long run of parser_fuzz: random bytes and mutations of SQL texts, each
// lexed to its end in a fresh request heap; the run fails when a text takes
// more tokens than it has bytes (plus one), which catches loops that make no
// progress. Crashes and sanitizer reports end the run by themselves.
#pragma once

#include <stdint.h>

#include <random>
#include <string>

#include "tests/engine/parser/lex_support.h"

inline const char *const kFuzzSeeds[] = {
    "select a, b from t where x <> 1 and y != 2 or z ~= 3",
    "create view v as select * from \"t\" [u] -- trailing\n",
    "/* outer /* inner */ still */ select 'it''s', N'x', {brace}",
    "insert into t values (0x1234, 0xABCDEF0123, 1.5e10, .5, 2147483648)",
    "select ?(12), :host, @var, #temp, $12.50, x || y, a >> b, c *= d",
    "with rollup with cube with auto index(1) national char ignore nulls",
    "label: begin declare @x int; set @x = 1; end",
    "select \"a\"\"b\" from t % comment\n where a !< b and c !> d",
};

// Returns the number of texts that failed the progress rule (0 passes).
inline int fuzz_lexer(uint64_t seed, long inputs) {
    std::mt19937_64 rng(seed);
    int failures = 0;
    const size_t seeds = sizeof kFuzzSeeds / sizeof kFuzzSeeds[0];
    for (long i = 0; i < inputs; ++i) {
        std::string text;
        if (rng() % 3 == 0) {
            size_t n = rng() % 64;
            for (size_t k = 0; k < n; ++k) text.push_back(char(rng() & 0xFF));
        } else {
            text = kFuzzSeeds[rng() % seeds];
            int edits = 1 + int(rng() % 6);
            for (int e = 0; e < edits && !text.empty(); ++e) {
                size_t at = rng() % text.size();
                switch (rng() % 4) {
                case 0:
                    text[at] = char(rng() & 0xFF);
                    break;
                case 1:
                    text.erase(at, 1 + rng() % 4);
                    break;
                case 2:
                    text.insert(at, 1, "'\"[{/*-?:@#$0xN.e\\\r\n"[rng() % 20]);
                    break;
                default:
                    text.insert(at, text.substr(rng() % text.size(), rng() % 8));
                    break;
                }
            }
        }
        pa_ParseOptions options = default_parse_options();
        options.flags |= uint32_t(rng()) & (PA_OPT_QUOTED_IDENTIFIER | PA_OPT_AT_HOSTVARS | PA_OPT_HEX_IS_BINARY |
                                            PA_OPT_PERCENT_COMMENT | PA_OPT_BACKSLASH_ESCAPES | PA_OPT_KEEP_SOURCE);
        RequestHeap heap;
        LexRun run(heap.owner(), &options, text, nullptr, int(rng() % 4) - 1);
        if (run.tokens.size() > text.size() + 1 || run.tokens.empty() || run.tokens.back().token != PA_TOK_END_OF_TEXT)
            ++failures;
    }
    return failures;
}
