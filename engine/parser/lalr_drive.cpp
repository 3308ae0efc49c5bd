// The table-driven LALR(1) automaton: shifts, reduces and accepts over a
// grammar's nine packed tables (gen_parse_tables.py), with five parallel
// stacks in the parser context, and stops at the first syntax error.
//
// A step costs a bit test and one or two table reads. An action entry v:
// bits 15 and 14 set, a unit reduction (the rule has length 1 and no action:
// the top state is replaced, nothing else moves); bit 15 alone, a
// reduction; 0 an error; 257 accept; any other value below the state count a
// shift. A token whose bit is clear in the state's row takes the state's
// default, and a default that is not a reduction serves only a non-reserved
// keyword: it shifts the keyword as a name where the state has no use for
// the keyword itself.
#include <string.h>

#include "engine/ddl/flagger.h"
#include "engine/parser/parser.h"
#include "engine/store/heap.h"

namespace {

enum : uint16_t {
    REDUCE_BIT = 0x8000,
    UNIT_BIT = 0x4000,
    RULE_MASK = 0x3FFF,
    ACCEPT = 257,
};

enum : int { NONRESERVED_FIRST = 256, NONRESERVED_LAST = 548, KEYWORD_LAST = 773, TERMINALS = 774 };

void *stack_piece(pa_ParseContext *context, size_t size) {
    return heap_alloc(context->heap, PA_TAG_PARSE_STACK, size);
}

void note(pa_ParseContext *context, int event, int value) {
    if (context->trace != nullptr) context->trace(context->trace_data, event, value);
}

int read_token(pa_ParseContext *context) {
    int t = pa_next_token(&context->lexer);
    note(context, 0, t);
    return t;
}

inline int goto_state(const pa_ParseTables *tables, int rule, int exposed) {
    return tables->packed[uint16_t(tables->rule_lhs[rule] + tables->goto_offset[exposed])];
}

// The rule's flagger word; a pending report names the leftmost keyword of
// the right-hand side (an error report does not return).
void flag_rule(pa_ParseContext *context, int rule, int n) {
    flagger_note_construct(context->flagger, context->tables->rule_flags[rule]);
    if (!flagger_error_found(context->flagger) && !flagger_warning_found(context->flagger)) return;
    int depth = context->stack_depth;
    int token = 0, line = 0, offset = 0;
    for (int i = depth - n + 1; i <= depth; ++i) {
        uint32_t t = context->token_stack[i];
        if (t >= uint32_t(NONRESERVED_FIRST) && t <= uint32_t(KEYWORD_LAST)) {
            token = int(t);
            line = int16_t(context->line_stack[i]);
            offset = int16_t(context->offset_stack[i]);
            break;
        }
    }
    pa_flag_construct(context, nullptr, token, line, offset);
}

}  // namespace

int pa_parse_stack_alloc(pa_ParseContext *context) {
    const size_t n = PA_PARSE_STACK_STEP;
    context->state_stack = static_cast<int16_t *>(stack_piece(context, n * sizeof(int16_t)));
    context->value_stack = static_cast<pa_Value *>(stack_piece(context, n * sizeof(pa_Value)));
    context->token_stack = static_cast<uint32_t *>(stack_piece(context, n * sizeof(uint32_t)));
    context->line_stack = static_cast<uint16_t *>(stack_piece(context, n * sizeof(uint16_t)));
    context->offset_stack = static_cast<uint16_t *>(stack_piece(context, n * sizeof(uint16_t)));
    if (context->state_stack == nullptr || context->value_stack == nullptr || context->token_stack == nullptr ||
        context->line_stack == nullptr || context->offset_stack == nullptr) {
        pa_parse_stacks_free(context);
        pa_syntax_error(context, "no memory for parse stack");
    }
    context->stack_capacity = int32_t(n);
    return int(n);
}

void pa_parse_stacks_free(pa_ParseContext *context) {
    void **stacks[5] = {reinterpret_cast<void **>(&context->state_stack), reinterpret_cast<void **>(&context->value_stack),
                        reinterpret_cast<void **>(&context->token_stack), reinterpret_cast<void **>(&context->line_stack),
                        reinterpret_cast<void **>(&context->offset_stack)};
    for (void **s : stacks) {
        if (*s != nullptr) heap_free(*s);
        *s = nullptr;
    }
    context->stack_capacity = 0;
}

int pa_parse_stack_grow(pa_ParseContext *context, int old_capacity) {
    int capacity = old_capacity + PA_PARSE_STACK_STEP;
    // The widest array (values, tokens) must stay within one heap piece.
    if (size_t(capacity) * 4 >= heap_db_max_piece()) {
        pa_parse_stacks_free(context);
        pa_syntax_error(context, "parse stack overflow");
    }
    size_t n = size_t(capacity);
    void *grown;
    if ((grown = heap_realloc(context->state_stack, n * sizeof(int16_t))) == nullptr) return 0;
    context->state_stack = static_cast<int16_t *>(grown);
    if ((grown = heap_realloc(context->value_stack, n * sizeof(pa_Value))) == nullptr) return 0;
    context->value_stack = static_cast<pa_Value *>(grown);
    if ((grown = heap_realloc(context->token_stack, n * sizeof(uint32_t))) == nullptr) return 0;
    context->token_stack = static_cast<uint32_t *>(grown);
    if ((grown = heap_realloc(context->line_stack, n * sizeof(uint16_t))) == nullptr) return 0;
    context->line_stack = static_cast<uint16_t *>(grown);
    if ((grown = heap_realloc(context->offset_stack, n * sizeof(uint16_t))) == nullptr) return 0;
    context->offset_stack = static_cast<uint16_t *>(grown);
    context->stack_capacity = capacity;
    return capacity;
}

int pa_lalr_drive(pa_ParseContext *context) {
    const pa_ParseTables *tables = context->tables;
    pa_Lexer *lx = &context->lexer;
    pa_parse_stack_alloc(context);
    context->stack_depth = 0;
    context->state_stack[0] = 0;
    context->value_stack[0].ptr = nullptr;
    context->token_stack[0] = 0;
    context->line_stack[0] = 0;
    context->offset_stack[0] = 0;
    const int state_count = tables->state_count;
    int t = read_token(context);
    for (;;) {
        int s = context->state_stack[context->stack_depth];
        unsigned v;
        bool in_row = t >= 0 && t < TERMINALS &&
                      (tables->token_rows[tables->state_row[s] + (t >> 3)] >> (t & 7) & 1) != 0;
        if (in_row) {
            v = tables->packed[tables->action_base[s] + t];
        } else {
            v = tables->default_action[s];
            if (!(v & REDUCE_BIT) && !(t >= NONRESERVED_FIRST && t <= NONRESERVED_LAST)) v = 0;
        }
        if (v == 0) pa_syntax_error(context, nullptr);

        int rule;
        if (v & REDUCE_BIT) {
            rule = int(v & RULE_MASK);
            if (v & UNIT_BIT) {
                // Unit reduction: a new top state; value and position stay.
                int depth = context->stack_depth;
                if (depth < 1) pa_syntax_error(context, "stack underflow");
                note(context, 1, rule);
                context->state_stack[depth] = int16_t(goto_state(tables, rule, context->state_stack[depth - 1]));
                continue;
            }
        } else if (v == ACCEPT) {
            pa_parse_stacks_free(context);
            return 0;
        } else if (int(v) < state_count) {
            // Shift.
            int depth = context->stack_depth + 1;
            if (depth >= context->stack_capacity &&
                pa_parse_stack_grow(context, context->stack_capacity) == 0)
                return 1;
            context->stack_depth = depth;
            context->state_stack[depth] = int16_t(v);
            context->value_stack[depth].ptr = lx->value;
            context->token_stack[depth] = uint32_t(t);
            context->line_stack[depth] = uint16_t(lx->line);
            context->offset_stack[depth] = uint16_t(lx->token_offset);
            t = read_token(context);
            continue;
        } else {
            rule = int(v) - state_count;  // the driver's own form of a reduction
        }

        // Reduction by an ordinary rule.
        int n = tables->rule_length[rule];
        if (context->stack_depth < n) pa_syntax_error(context, "stack underflow");
        if (context->flagger != nullptr) flag_rule(context, rule, n);
        int exposed = context->state_stack[context->stack_depth - n];
        int g = goto_state(tables, rule, exposed);
        int depth = context->stack_depth - n + 1;
        if (depth >= context->stack_capacity && pa_parse_stack_grow(context, context->stack_capacity) == 0) return 1;
        context->stack_depth = depth;
        context->state_stack[depth] = int16_t(g);
        pa_Value *slot = &context->value_stack[depth];
        if (n == 0) slot->ptr = nullptr;
        note(context, 1, rule);
        *slot = tables->reduce(context, rule, slot);
        context->token_stack[depth] = 0;
        context->line_stack[depth] = 0;
        context->offset_stack[depth] = 0;
    }
}
