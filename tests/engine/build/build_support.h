// What the builder tests share: a build heap with a builder over a simple
// manager, expressions parsed from SQL text, and the pending error as text.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "engine/build/dfe_build_heap.h"
#include "engine/build/dfe_build_manager.h"
#include "engine/build/dfe_builder.h"
#include "engine/parser/parse_nodes.h"
#include "engine/request/request_error.h"
#include "tests/engine/parser/parse_support.h"
#include "tests/support/current_request.h"

// A build heap in an engine heap of its own, with a builder over a simple
// manager.
struct Build {
    RequestHeap owner;
    dfe_BuildHeap *heap;
    dfe_BuildManagerSimple manager;
    dfe_ExprBuilder builder;
    explicit Build(Connection *conn, const dfe_Statement *statement = nullptr)
        : heap(dfe_heap_for_statement(owner.owner(), conn, statement)), manager(heap), builder(&manager) {}
    ~Build() { dfe_heap_destroy(heap); }
    Build(const Build &) = delete;
    Build &operator=(const Build &) = delete;
};

// An expression parsed from SQL text (the expression entry, or with
// kSearchCondition the search-condition entry), kept alive with its parse.
enum : int { kExpression = 1, kSearchCondition = 3 };
struct Parsed {
    ParseRun run;
    explicit Parsed(const std::string &text, int kind = kExpression)
        : run(text, kind, nullptr, nullptr, PA_OPT_USER_FUNCTIONS) {
        EXPECT_TRUE(run.ok()) << text.substr(0, 40);
    }
    const pa_Node *node() const { return static_cast<const pa_Node *>(run.root->record); }
};

inline std::string error_text(OnRequest &rq) {
    const char *p = req_error_param(&rq.req.error, 0);
    return std::to_string(rq.entry()) + (p != nullptr ? std::string(" ") + p : "");
}
