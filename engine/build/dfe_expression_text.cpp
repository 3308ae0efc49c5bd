// The expression builder's answer to the connection's ExpressionToText
// (engine/request/conn_services.h): the expression is evaluated as a build
// would evaluate it, in a build heap of its own inside an engine heap that
// goes with it, so nothing of the evaluation outlives the call.
#include "engine/build/dfe_expression_text.h"

#include <string>

#include "engine/build/dfe_build_heap.h"
#include "engine/build/dfe_scratch_heap.h"
#include "engine/build/dfe_build_manager.h"
#include "engine/build/dfe_builder.h"
#include "engine/request/conn_services.h"
#include "engine/request/request_error.h"
#include "engine/store/heap.h"
#include "engine/values/value.h"
#include "engine/values/value_string.h"
#include "engine/expr/dfe_domain.h"
#include "engine/values/value_cast.h"
#include "engine/values/value_convert.h"

namespace {

// The character-string classes (CHAR and NCHAR families).
enum : int { CLASS_CHAR = 12, CLASS_NCHAR = 13 };
// Room for the longest number's text (a decimal's text is at most 256
// bytes).
enum : int { NUMBER_TEXT_BYTES = 300, DOMAIN_VARCHAR = 15 };

bool string_bytes(a_string *s, std::string *out) {
    out->clear();
    if (s == nullptr) return false;
    if (const uint8_t *whole = dbstr_whole_bytes(s)) {
        out->assign(reinterpret_cast<const char *>(whole), s->length);
        return true;
    }
    out->resize(s->length);
    const uint32_t n = dbstr_read(s, 0, reinterpret_cast<uint8_t *>(&(*out)[0]), s->length);
    out->resize(n);
    return n == s->length;
}

// A number's text as a cast to VARCHAR writes it (a decimal keeps its
// scale's digits).
bool number_text(const a_value &v, const void *heap_anchor, std::string *out) {
    a_value copy;
    val_init(copy);
    val_copy_to_heap(copy, v, heap_anchor, false);
    a_dfe_domain varchar;
    dfe_domain_init_with_options(&varchar, nullptr, DOMAIN_VARCHAR, NUMBER_TEXT_BYTES, 0, 0);
    const bool ok = val_cast(copy, varchar, heap_anchor, VAL_CONVERT_PLAIN, false) && !copy.null &&
                    val_class_of_domain(copy.domain) == CLASS_CHAR && string_bytes(val_string(copy), out);
    val_release(copy);
    return ok;
}

int string_value_of(Connection *connection, const pa_Node *expression, std::string *text) {
    dfe_ScratchBuildHeap heap(connection);
    if (!heap.ok()) return -1;
    dfe_BuildManagerSimple manager(heap.build());
    dfe_ExprBuilder builder(&manager);
    int answer = 0;
    a_value value;
    val_init(value);
    if (builder.EvaluateConstant(expression, value)) {
        const int cls = val_class_of_domain(value.domain);
        if (value.null) {
            answer = 0;
        } else if (cls == CLASS_CHAR || cls == CLASS_NCHAR) {
            answer = string_bytes(val_string(value), text) ? 1 : 0;
        } else if (val_class(cls).row.arithmetic != 0) {
            // A number stands for its decimal text, as where a string
            // is wanted.
            answer = number_text(value, heap.owner(), text) ? 1 : 0;
        }
    } else if (err_pending()) {
        answer = -1;
    }
    val_release(value);
    return answer;
}

}  // namespace

void dfe_install_text_evaluator() { conn_set_string_expression_evaluator(string_value_of); }
