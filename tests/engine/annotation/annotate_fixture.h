// The fixture of the annotation tables: a statement parsed, annotated and
// rewritten on a session of its own, with its printout, its error and the
// error's first parameter, the tree check's findings after the annotation
// and after every rewrite pass, and the tables' reference counts compared
// before and after.
#pragma once

#include <string.h>

#include <string>
#include <vector>

#include "engine/semantic/annotation.h"
#include "engine/semantic/statement_annotation.h"
#include "engine/semantic/statement_semantics.h"
#include "engine/store/heap.h"
#include "tests/engine/annotation/annotation_support.h"
#include "tests/engine/annotation/tree_check.h"

namespace annotation_test {
namespace {

struct Outcome {
    bool parsed = false;
    bool annotated = false;
    bool rewritten = false;
    int error = 715;
    std::string param;  // the error's first parameter
    std::string printout;
    std::vector<std::string> problems;
    // The statement's kind before and after the rewrite, and the tree as
    // the rewrite left it.
    int kind = -1, kind_after = -1;
    std::string tree_after;
    // The rewrite passes that ran, in order.
    std::vector<std::string> passes;
};

const char *const kTables[] = {"t", "u", "w", "v", "k", "vc", "vv", "vo", "kc", "kp"};

// The tree check of a statement's tree: its findings appended.
void check_tree(pa_Statement *statement, bool linked, std::vector<std::string> *problems) {
    pa_Node *tree = annotated_tree(statement);
    if (tree == nullptr) return;
    a_request_error_state saved;
    req_save_error(&saved);
    err_clear();
    TreeCheck c(linked);
    ParseTreeAccept(tree, &c);
    for (const std::string &s : c.problems) problems->push_back(s);
    req_restore_error(&saved);
}

// The observer of the passes: the tree check after each one.
struct PassCheck {
    Outcome *o;
    bool linked;
    static void after_pass(void *arg, const char *pass, pa_Statement *statement) {
        auto *self = static_cast<PassCheck *>(arg);
        self->o->passes.push_back(pass);
        if (strcmp(pass, "LinkScopes") == 0) self->linked = true;
        std::vector<std::string> found;
        check_tree(statement, self->linked, &found);
        for (const std::string &s : found) self->o->problems.push_back(std::string("after ") + pass + ": " + s);
    }
};

}  // namespace

class Annotate : public ScratchDatabase {
protected:
    // Parses, annotates and rewrites the text on a session of its own.
    // `prepare` (when given) sets up the session first (its user, say).
    // `inspect` (when given) sees the statement after its annotation and
    // again after its rewrite (the flag says which).
    Outcome run(const char *text, uint32_t words = 0, const std::function<void(Session &)> &prepare = nullptr,
                const std::function<void(pa_Statement *, bool)> &inspect = nullptr) {
        Outcome o;
        in_session(db, [&](Session &session) {
            if (prepare) prepare(session);
            const std::vector<int32_t> before = refs();
            pa_ParseStatus status;
            a_parsed_statement *p =
                ps_parse_statement_ex(conn_current(), text, strlen(text), 0, nullptr, PS_DIALECT_ANY, 0, &status);
            o.parsed = p != nullptr;
            if (p == nullptr) {
                o.error = err_current_index();
                err_clear();
                return;
            }
            a_statement_tables *tables = nullptr;
            o.annotated = ps_annotate_statement(conn_current(), p, words, &tables);
            check(p, false, &o);
            o.kind = p->root->kind;
            if (inspect) inspect(p->root, false);
            if (o.annotated) {
                o.printout = print_node(annotated_tree(p->root));
                // The rewrite as the front end runs it, with the tree check
                // after every pass (links checked from scope linking on).
                SemOptions options = sem_options_of_words(words);
                PassCheck pass_check{&o, false};
                options.passObserver = &PassCheck::after_pass;
                options.passObserverArg = &pass_check;
                o.rewritten = RewriteStatement(reinterpret_cast<void *>(p->heap), conn_current(), nullptr, &options,
                                               p->root, tables != nullptr ? tables->array : nullptr) != 0;
                if (inspect) inspect(p->root, true);
                if (o.rewritten) check(p, true, &o);
                o.kind_after = p->root->kind;
                o.tree_after = annotated_tree(p->root) != nullptr ? print_node(annotated_tree(p->root)) : "";
            }
            o.error = err_current_index();
            {
                a_request_error_state state;
                req_save_error(&state);
                const char *p0 = req_error_param(&state, 0);
                o.param = p0 != nullptr ? p0 : "";
            }
            err_clear();
            ps_release_tables(tables);
            ps_parse_free(p);
            EXPECT_EQ(refs(), before) << text << ": definition references after the statement";
        });
        return o;
    }
    static void check(a_parsed_statement *p, bool linked, Outcome *o) { check_tree(p->root, linked, &o->problems); }
    static std::vector<int32_t> refs() {
        std::vector<int32_t> r;
        for (const char *t : kTables) r.push_back(refs_of(t));
        return r;
    }
};

}  // namespace annotation_test
