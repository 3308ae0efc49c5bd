// The node model (class table, layouts, tags, creation defaults, lists), the
// parser entry with its status record and error frame, the flagger report,
// constant interning and the source copy.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "engine/ddl/flagger.h"
#include "engine/parser/keywords.h"
#include "engine/request/request_context.h"
#include "tests/engine/parser/lex_support.h"
#include "utils/messages/err_assertion.h"

namespace {

// Turns a range text into the numbers it names, both ends included: "7, 13, 22-24" gives 7, 13,
// 22, 23, 24, and an empty text gives nothing. Each round has to start at a digit, because strtol
// leaves p in place when it converts nothing and the loop would then not advance.
std::vector<int> expand(const char *ranges) {
    std::vector<int> v;
    for (const char *p = ranges; *p;) {
        // strtol stores the place after the number back into p through the cast. Starting b at a
        // makes a lone number a range of one; the dash is stepped over by p + 1, so it isn't read
        // as a minus sign.
        int a = int(strtol(p, const_cast<char **>(&p), 10)), b = a;
        if (*p == '-') b = int(strtol(p + 1, const_cast<char **>(&p), 10));
        for (int i = a; i <= b; ++i) v.push_back(i);
        while (*p == ',' || *p == ' ') ++p;
    }
    return v;
}

// Each string lists the node types of the class whose number is its place in the array, so a new
// node type has to be added to one of them and to the total below.
TEST(ParseNodes, ClassTable) {
    const char *by_class[12] = {"84-128",
                                "7, 13, 22-24, 29-37, 39, 44",
                                "0-6, 8-12, 14-21, 38, 46, 51",
                                "27, 28, 42, 45, 47",
                                "40, 41",
                                "52-66",
                                "67-83",
                                "25, 26",
                                "43",
                                "48",
                                "49",
                                "50"};
    int seen = 0;
    for (int cls = 0; cls < 12; ++cls)
        for (int t : expand(by_class[cls])) {
            EXPECT_EQ(pa_node_class(uint32_t(t)), cls) << pa_node_type_names[t];
            ++seen;
        }
    // The types run from 0 to 128. One missing from the strings lowers this count, and one listed
    // under two classes fails a class check in the loop.
    EXPECT_EQ(seen, 129);
    // 129 is the first number past the last type, and the lookup answers 0xFF for it instead of
    // one of the classes 0 to 11.
    EXPECT_EQ(pa_node_class(129), 0xFF);
    EXPECT_STREQ(pa_node_type_names[E_GROUP_LIST], "E_GROUP_LIST");
}

// Creates one node of each listed type and checks its heap tag along with the fields that all
// nodes share, then looks closer at the creation defaults of a column reference and a table name.
TEST(ParseNodes, LayoutsTagsAndDefaults) {
    RequestHeap heap;
    const struct {
        uint32_t type;
        uint16_t tag;
    } tags[] = {{E_NEG, 47},        {E_ADD, 48},        {E_IN, 48},         {E_LIKE, 49},        {E_CAST, 49},
                {E_FUNC, 56},       {E_ALIAS, 93},      {E_MEMBER, 187},    {E_COLUMN, 50},      {E_VIEW_COLUMN, 50},
                {E_HOSTVAR, 99},    {E_INTEGER, 178},   {E_NULL, 178},      {E_CHECK_ITEM, 175}, {E_COLUMN_CHECK, 51},
                {E_TABLE_NAME, 52}, {E_FROM_ITEM, 153}, {E_SELECT, 149},    {E_INSERT, 150},     {E_UPDATE, 151},
                {E_DELETE, 152},    {E_GROUP, 156},     {E_UNION, 155},     {E_INNER_JOIN, 154}, {E_WRITETEXT, 143},
                {E_READTEXT, 144},  {E_TRUNCATE, 173},  {E_EXPR_STMT, 185}, {E_SET_VAR, 186}};
    for (const auto &t : tags) {
        pa_Node *n = pa_node_new(heap.owner(), t.type, 7);
        // An assertion and not an expectation, since the checks below read through the pointer.
        ASSERT_NE(n, nullptr) << pa_node_type_names[t.type];
        EXPECT_EQ(heap_piece_tag(n), t.tag) << pa_node_type_names[t.type];
        EXPECT_EQ(n->type, t.type);
        EXPECT_EQ(n->line, 7);
        EXPECT_EQ(n->domain(), 0);
        EXPECT_EQ(n->scope, nullptr);
    }
    EXPECT_EQ(pa_node_new(heap.owner(), E_STRING, 1), nullptr) << "text leaves come from the constant store";
    pa_ColumnRef *col = static_cast<pa_ColumnRef *>(pa_node_new(heap.owner(), E_COLUMN, 1));
    EXPECT_EQ(col->ref_flags, PA_REF_MATERIALISED | PA_REF_STAYS_REFERENCE);
    pa_TableName *t = static_cast<pa_TableName *>(pa_node_new(heap.owner(), E_TABLE_NAME, 1));
    // Several of these defaults are -1, 255 or 1, so a creation that merely cleared the memory
    // would fail here.
    EXPECT_EQ(t->table_no, -1);
    EXPECT_EQ(t->lock_granularity, 255);
    EXPECT_EQ(t->isolation, 255);
    EXPECT_EQ(t->parallel_degree, -1);
    EXPECT_EQ(t->index_mode, 1);
    EXPECT_EQ(t->index_number, -1);
    EXPECT_EQ(t->ref_flags, 0u);
    EXPECT_EQ(t->block_flags2, 0x02);
    pa_Node *d = pa_node_new(heap.owner(), E_DATEPART, 1);
    // 0x3FFF sets all 14 low bits of the word. Setting the mark next must not disturb them, which
    // the two checks that follow show.
    d->set_domain(0x3FFF);
    d->set_update_mark(true);
    EXPECT_EQ(d->domain(), 0x3FFF);
    EXPECT_TRUE(d->update_mark());
    d->set_domain(5);
    // The domain and the update mark share one word. Writing 5 over 0x3FFF has to clear the old
    // low bits and keep the mark's bit 0x8000, which gives 0x8000 + 5 = 0x8005.
    EXPECT_EQ(d->domain_word, 0x8005);
    EXPECT_TRUE(heap_verify(heap.owner()));
}

TEST(ParseNodes, Lists) {
    RequestHeap heap;
    pa_List *l = nullptr;
    int items[3] = {1, 2, 3};
    // The append takes a null list as the empty one and answers the head, so its result must be
    // assigned back each time.
    for (int &i : items) l = pa_list_append_one(l, pa_list_cell(heap.owner(), &i, 0));
    ASSERT_EQ(pa_list_length(l), 3u);
    // The cells hold the address of the caller's item and no copy of it, so an item must live as
    // long as the list is read.
    EXPECT_EQ(l->item, &items[0]);
    EXPECT_EQ(l->next->next->item, &items[2]);
    EXPECT_EQ(heap_piece_tag(l), PA_TAG_LIST_CELL);
}

// Parses a text through pa_parse_statement on a heap of its own and hands back just the status
// record, since the tree goes away with that heap. The entry is expected to answer 1 and give a
// root even when the text is wrong, so callers judge by the status code.
pa_ParseStatus parse(const std::string &text, int kind, pa_ParseOptions *options = nullptr) {
    RequestHeap heap;
    pa_ParseOptions o = options != nullptr ? *options : default_parse_options();
    UTBufIStream in(text.data(), unsigned(text.size()));
    pa_ParseStatus status;
    // Filling the record with 0x5A makes a field that the entry forgets to set stand out, where
    // zeroed memory could pass for a proper value.
    memset(&status, 0x5A, sizeof status);
    pa_Statement *root = nullptr;
    EXPECT_EQ(pa_parse_statement(&in, nullptr, heap.owner(), &o, &status, &root, kind, nullptr), 1);
    EXPECT_NE(root, nullptr);
    return status;
}

// A statement no rule of the grammar starts with fails at its first token.
TEST(ParserEntry, StatusRecordOfASyntaxError) {
    pa_ParseStatus s = parse("\n\n   1234 x", 0);
    EXPECT_EQ(s.code, PA_STATUS_SYNTAX_ERROR);
    EXPECT_STREQ(s.text, "1234");
    EXPECT_EQ(s.offset, 6);
    EXPECT_EQ(s.line, 1);
    // With nothing but blanks there is no token to quote, so the status carries a phrase for the
    // end of the text.
    s = parse("   \n  ", 0);
    EXPECT_EQ(s.code, PA_STATUS_SYNTAX_ERROR);
    EXPECT_STREQ(s.text, "the end of the statement");
    s = parse("x", 10);  // no start token: the first token meets the start state
    EXPECT_EQ(s.code, PA_STATUS_SYNTAX_ERROR);
    EXPECT_STREQ(s.text, "x");
    // The 300 digits make a single token longer than the status text can hold. strlen answering
    // 255 also shows that the cut text still ends in a null byte.
    std::string long_word(300, '7');
    s = parse(long_word, 0);
    EXPECT_EQ(strlen(s.text), 255u) << "status texts are cut to 255 bytes";
}

// Sets a record that was never initialised, so pa_parse_status_set must fill each field checked
// here without relying on what was there.
TEST(ParserEntry, StatusSetAndReset) {
    pa_ParseStatus s;
    pa_parse_status_set(&s, 659, "near", 12, 3);
    EXPECT_EQ(s.code, 659);
    EXPECT_EQ(s.offset, 12);
    EXPECT_EQ(s.line, 3);
    EXPECT_STREQ(s.text, "near");
    pa_parse_status_reset(&s);
    // A reset record is not all zero: its code becomes 715, the value a Harness starts with and
    // which another test reads as PA_STATUS_SUCCESS.
    EXPECT_EQ(s.code, 715);
    EXPECT_EQ(s.offset, 0);
    EXPECT_EQ(s.line, 0);
    EXPECT_STREQ(s.text, "");
}

// A context of its own for routines run under pa_try.
struct Harness {
    RequestHeap heap;
    pa_ParseOptions options = default_parse_options();
    pa_ParseContext context;
    pa_ParseStatus status;
    // The stream below reads from this copy, so the text has to be declared before it: members are
    // initialised in the order of declaration.
    std::string text;
    UTBufIStream in;
    // Brings a context to the point where a routine can read tokens. The context is initialised
    // first, the status record is attached before anything can raise, and the lexer is started
    // last on the copied text, so a temporary may be passed as t.
    explicit Harness(const std::string &t, a_flagger_settings *flagger = nullptr)
        : text(t), in(text.data(), unsigned(text.size())) {
        pa_context_init(&context, &options, nullptr, heap.owner(), nullptr, flagger);
        pa_parse_status_reset(&status);
        context.status_record = &status;
        pa_statement_begin(&context);
        pa_lexer_start(&context.lexer, &in, 7);
    }
    // The destructor's body runs before the members are destroyed, so the context is released
    // while the heap it was given is still there.
    ~Harness() { pa_context_release(&context); }
};

// A global, because the routines given to pa_try are plain functions without captures and Guard
// has no other way to report. A test using it sets it back to 0 first.
int g_destroyed = 0;
struct Guard {
    ~Guard() { ++g_destroyed; }
};

// An inner frame catches a raise, the outer routine goes on reading tokens and then raises itself.
// Both guards must be destroyed on the way, and the record must end up describing the later error.
TEST(ParserEntry, ErrorFramesNestAndUnwindDestructors) {
    Harness h("alpha beta");
    g_destroyed = 0;
    // Neither pa_raise nor pa_syntax_error comes back to its caller, which is why the lambdas end
    // without returning a value.
    auto outer = [](pa_ParseContext *c) -> int {
        Guard g;
        int r = pa_try(
            +[](pa_ParseContext *c2) -> int {
                Guard g2;
                pa_next_token(&c2->lexer);
                pa_raise(c2, 567, nullptr);
            },
            c, &c->frame);
        EXPECT_EQ(r, -1);
        EXPECT_NE(c->frame, nullptr) << "the outer frame is back";
        pa_next_token(&c->lexer);
        // Given no text, the error quotes the current token, "beta". In "alpha beta" that token
        // starts at offset 6, counted from 0.
        pa_syntax_error(c, nullptr);
    };
    EXPECT_EQ(pa_try(+outer, &h.context, &h.context.frame), -1);
    // Each pa_try puts the previous frame back when it ends; there was none before the outer one.
    EXPECT_EQ(h.context.frame, nullptr);
    EXPECT_EQ(g_destroyed, 2);
    EXPECT_EQ(h.status.code, PA_STATUS_SYNTAX_ERROR);
    EXPECT_STREQ(h.status.text, "beta");
    EXPECT_EQ(h.status.offset, 6);
    EXPECT_EQ(h.context.status, PA_STATUS_SYNTAX_ERROR);
}

// An unwinding of the whole request, started inside a parser routine, must not be taken for a
// parse error: pa_try lets it go on to req_run_under_frame, which answers the -7.
TEST(ParserEntry, AnUnwindOfTheRequestPassesThroughTheParserFrame) {
    Harness h("x");
    int r = req_run_under_frame(
        [](void *arg) {
            Harness *hh = static_cast<Harness *>(arg);
            pa_try(
                +[](pa_ParseContext *) -> int { req_unwind(-7); }, &hh->context, &hh->context.frame);
            ADD_FAILURE() << "the request's unwinding stopped at the parser's frame";
        },
        &h);
    EXPECT_EQ(r, -7);
    // Although pa_try did not return normally, its frame is gone from the context, and the status
    // still has the value the reset gave it.
    EXPECT_EQ(h.context.frame, nullptr);
    EXPECT_EQ(h.status.code, PA_STATUS_SUCCESS);
}

TEST(ParserEntry, RaiseOutsideAFrameIsAnInternalError) {
    // The statement of a death test runs in a child process, so the fatal action set there does
    // not reach the other tests. No pa_try surrounds the raise, hence there is no frame to go to;
    // the empty pattern accepts whatever is printed.
    EXPECT_DEATH(
        {
            err_set_fatal_action(ERR_FATAL_ABORT);
            Harness h("x");
            pa_raise(&h.context, 659, nullptr);
        },
        "");
}

// Takes the flagger through both outcomes: a warning is recorded and the parse goes on, an error
// raises. A construct passes when it shares a bit with the level: 0x001 does with 0x8001, 0x002
// does not.
TEST(ParserEntry, FlaggerReports) {
    a_flagger_settings f;
    flagger_settings_init(&f);
    flagger_settings_set_level(&f, 3);   // errors off
    flagger_settings_set_level2(&f, 0);  // warnings outside level 0x8001
    {
        Harness h("first second", &f);
        int r = pa_try(
            +[](pa_ParseContext *c) -> int {
                pa_next_token(&c->lexer);
                flagger_note_construct(c->flagger, 0x002);  // not allowed at 0x8001's bit
                pa_flag_construct(c, nullptr, 0, 0, 0);
                pa_next_token(&c->lexer);
                flagger_note_construct(c->flagger, 0x002);
                // This second report names a keyword. If it replaced the first one, the status
                // text would be "select" instead of "first".
                pa_flag_construct(c, nullptr, PA_KW_SELECT, 9, 9);
                flagger_note_construct(c->flagger, 0x001);  // allowed
                pa_flag_construct(c, nullptr, 0, 0, 0);
                return 0;
            },
            &h.context, &h.context.frame);
        EXPECT_EQ(r, 0);
        EXPECT_EQ(h.status.code, PA_STATUS_FLAGGER_WARNING);
        EXPECT_STREQ(h.status.text, "first");
        EXPECT_EQ(h.context.status, PA_STATUS_FLAGGER_WARNING);
    }
    // Both halves use the same settings object, so the levels of the first half are wiped before
    // new ones are set.
    flagger_settings_init(&f);
    flagger_settings_set_level(&f, 1);  // 0x8002
    {
        Harness h("SeLeCt x", &f);
        int r = pa_try(
            +[](pa_ParseContext *c) -> int {
                pa_next_token(&c->lexer);
                // 0x001 has no bit in common with 0x8002, so this construct is an error; the raise
                // leaves the routine before its return 0, and pa_try answers -1.
                flagger_note_construct(c->flagger, 0x001);
                pa_flag_construct(c, nullptr, PA_KW_SELECT, 1, 1);
                return 0;
            },
            &h.context, &h.context.frame);
        EXPECT_EQ(r, -1);
        EXPECT_EQ(h.status.code, PA_STATUS_FLAGGER_ERROR);
        EXPECT_STREQ(h.status.text, "select") << "the keyword's text, not as typed";
        // Reporting the error also clears it from the settings, so that the next statement does
        // not meet it again.
        EXPECT_FALSE(flagger_error_found(&f));
    }
}

TEST(ParserEntry, HeapLimitFailsTheParseWith244) {
    HeapQuotaFacts facts{};
    facts.cache_max_pages = 1;  // the quota says no more pages
    heap_set_quota_facts(facts);
    heap_set_request_page_limit(1);
    pa_ParseStatus s = parse("x", 0);
    // The limit and the quota facts hold beyond this one parse, so they are put back before any
    // check; the last parse then shows that the usual syntax error has returned.
    heap_set_request_page_limit(0);
    heap_set_quota_facts(HeapQuotaFacts{});
    EXPECT_EQ(s.code, PA_STATUS_STACK_OR_MEMORY);
    EXPECT_EQ(parse("x", 0).code, PA_STATUS_SYNTAX_ERROR);
}

TEST(Constants, InterningSharesWithinAStatement) {
    RequestHeap heap;
    pa_ParseOptions o = default_parse_options();
    LexRun run(heap.owner(), &o, "abc abc 'abc' N'abc' 'abc' [abc]");
    // Six texts and the end token. The checks below compare the token values as pointers, so
    // equality means one shared constant and not just the same letters.
    ASSERT_EQ(run.tokens.size(), 7u);
    EXPECT_EQ(run.tokens[0].value, run.tokens[1].value);
    // The bracketed form [abc] is the same identifier as the bare one.
    EXPECT_EQ(run.tokens[0].value, run.tokens[5].value);
    EXPECT_NE(run.tokens[0].value, run.tokens[2].value) << "identifier and string differ in kind";
    EXPECT_NE(run.tokens[2].value, run.tokens[3].value) << "national differs";
    EXPECT_EQ(run.tokens[2].value, run.tokens[4].value);
    // A constant marked never shared is passed over.
    pa_Constant *c = pa_constant_of_text(static_cast<char *>(run.tokens[0].value));
    c->text_flags |= PA_TEXT_NOT_SHARED;
    char *again = pa_constant_intern(&run.context, E_IDENT, "abc", 3, false);
    EXPECT_NE(again, run.tokens[0].value);
    EXPECT_TRUE(pa_constant_equal(pa_constant_of_text(again), pa_constant_of_text(again)));
    // The two texts match, but a constant marked as not shared equals no other one.
    EXPECT_FALSE(pa_constant_equal(c, pa_constant_of_text(again)));
    // Constants belong to a statement, so without a root there is nowhere to keep one and
    // interning answers null.
    run.context.root = nullptr;
    EXPECT_EQ(pa_constant_intern(&run.context, E_IDENT, "abc", 3, false), nullptr);
}

TEST(Constants, StringSearchStopsAfter32Comparisons) {
    RequestHeap heap;
    pa_ParseOptions o = default_parse_options();
    // Ascending strings make the tree a chain: each new one compares with all before it.
    std::string text;
    // Ten strings of 1 to 10 letters cost 0 + 1 + 2 + ... comparisons: 28 after the eighth, so the
    // ninth passes the limit of 32.
    for (int i = 0; i < 10; ++i) text += "'" + std::string(size_t(i + 1), 's') + "' ";
    text += "'s'";
    LexRun run(heap.owner(), &o, text);
    ASSERT_EQ(run.tokens.size(), 12u);
    EXPECT_GT(run.context.string_comparisons, PA_STRING_COMPARISON_LIMIT);
    EXPECT_NE(run.tokens[10].value, run.tokens[0].value) << "after 33 comparisons a repeat is a new node";
    RequestHeap heap2;
    // A run of its own starts the count afresh. Two comparisons are far below the limit, so here
    // the repeat is found and shared.
    LexRun few(heap2.owner(), &o, "'s' 'ss' 's'");
    EXPECT_EQ(few.tokens[2].value, few.tokens[0].value);
}

// Appending answers the head of the chain, prepending a new head, so the result has to be kept in
// both cases. The pieces become "xy", "ab", "cd", 6 bytes in all.
TEST(Constants, Chains) {
    Harness h("");
    pa_ParseContext *c = &h.context;
    pa_Constant *chain = pa_chain_append(c, nullptr, "ab", 2, false);
    EXPECT_EQ(chain->last_piece, chain);
    chain = pa_chain_append(c, chain, "cd", 2, false);
    // An empty text adds no piece.
    EXPECT_EQ(pa_chain_append(c, chain, "", 0, false), chain);
    chain = pa_chain_prepend(c, chain, "xy", 2, false);
    EXPECT_EQ(pa_chain_length(chain), 6u);
    // The new head takes over the pointer to the last piece; without it, a later append would not
    // find the end.
    EXPECT_STREQ(chain->last_piece->text, "cd");
    char out[16];
    UTBufOStream os(out, sizeof out);
    pa_chain_write(chain, &os);
    EXPECT_EQ(std::string(out, os.Length()), "xyabcd");
    pa_chain_free(c, chain);
    EXPECT_TRUE(heap_verify(h.heap.owner()));
}

TEST(Constants, MakeStringConstantChainsLongTexts) {
    RequestHeap heap;
    pa_ParseContext ctx;
    pa_ParseOptions o = default_parse_options();
    pa_context_init(&ctx, &o, nullptr, heap.owner(), nullptr, nullptr);
    pa_Statement *st = pa_statement_begin(&ctx);
    // Read from a live context because the limit is a field of it. The statement stays usable
    // after the release, since it is in the heap.
    size_t limit = ctx.constant_piece_limit;
    pa_context_release(&ctx);
    // Two full pieces and 5 bytes more: the first piece must hold exactly the limit, and the
    // lengths of the chain must add up to the whole text.
    std::string big(2 * limit + 5, 'z');
    UTBufIStream in(big.data(), unsigned(big.size()));
    char *t = pa_make_string_constant(&in, big.size(), heap.owner(), nullptr, st, &o);
    pa_Constant *c = pa_constant_of_text(t);
    EXPECT_EQ(c->type, E_STRING_PIECES);
    EXPECT_EQ(c->text_len, limit);
    EXPECT_EQ(pa_chain_length(c), big.size());
    UTBufIStream small("hi", 2);
    char *s1 = pa_make_string_constant(&small, 2, heap.owner(), nullptr, st, &o);
    EXPECT_STREQ(s1, "hi");
    EXPECT_EQ(pa_make_identifier(heap.owner(), nullptr, st, "name", 4),
              pa_make_identifier(heap.owner(), nullptr, st, "name", 4));
    // The same rule as for interning: no statement, no constant.
    EXPECT_EQ(pa_make_identifier(heap.owner(), nullptr, nullptr, "name", 4), nullptr);
    pa_DataType *dt = pa_make_datatype(heap.owner(), nullptr, 9, 10, 2, "money");
    EXPECT_STREQ(dt->type_name, "money");
    EXPECT_EQ(dt->length, 10);
    pa_Parameter *p = pa_make_result_column(heap.owner(), nullptr, s1, dt);
    EXPECT_EQ(p->kind, 1);
    EXPECT_EQ(p->mode, 1);
}

// Joins the pieces by their stored lengths, not by a terminator; a null chain gives an empty
// string.
std::string chain_text(pa_Constant *c) {
    std::string s;
    for (; c != nullptr; c = c->next_piece) s.append(c->text, c->text_len);
    return s;
}

// The source copy as the grammar will drive it: begin at the object's name.
std::string source_copy(const std::string &text, int name_token_index) {
    Harness h(text);
    // The context was given the address of these options, so a flag set after the construction
    // still counts, provided it is set before the copy begins.
    h.options.flags |= PA_OPT_KEEP_SOURCE;
    h.context.routine_data = &name_token_index;
    std::string out;
    // The routine cannot capture anything, but it may name a static variable, so the result
    // travels through this pointer. It is set anew on each call.
    static std::string *result;
    result = &out;
    pa_try(
        +[](pa_ParseContext *c) -> int {
            int index = *static_cast<int *>(c->routine_data);
            // The index counts from 0: for "create view v" index 2 reads three tokens and leaves
            // the name as the current one, where the copy has to begin.
            for (int i = 0; i <= index; ++i) pa_next_token(&c->lexer);
            pa_source_copy_begin(&c->lexer, false);
            while (pa_next_token(&c->lexer) != 0) {
            }
            *result = chain_text(pa_source_copy_finish(&c->lexer));
            return 0;
        },
        &h.context, &h.context.frame);
    return out;
}

TEST(Constants, SourceCopy) {
    // The words before the name are written anew in lower case with single blanks, and the rest is
    // kept as typed. A closing brace in the text is doubled, the final ';' and the blanks after it
    // are dropped, and a single brace ends the copy.
    EXPECT_EQ(source_copy("CREATE   VIEW  v1 AS SELECT {x} ;  \n", 2), "create view v1 AS SELECT {x}} }");
    EXPECT_EQ(source_copy("create view v(a) as select 1\ngo", 2), "create view v(a) as select 1}");
    EXPECT_EQ(source_copy("create view \"my v\" as select 1", 2), "create view \"my v\" as select 1}");
    EXPECT_EQ(source_copy("create procedure p; ;", 2), "create procedure p ; }");
    Harness off("create view v");
    pa_source_copy_begin(&off.context.lexer, false);
    EXPECT_FALSE(off.context.lexer.flags & PA_LEX_SOURCE_COPY) << "only when the options keep sources";
}

}  // namespace
