// The parser entry points, the context, the error frame and the status
// record, the flagger report, and the node-making entries used outside a
// parse.
#include "engine/parser/parser.h"

#include <stdarg.h>
#include <string.h>

#include "engine/ddl/flagger.h"
#include "engine/parser/definitions.h"
#include "engine/parser/keywords.h"
#include "engine/parser/queries.h"
#include "engine/parser/statement_kinds.h"
#include "engine/request/connection.h"
#include "engine/request/request_error.h"
#include "engine/store/heap.h"
#include "utils/etc/collation.h"
#include "utils/messages/err_assertion.h"
#include "utils/messages/msg_catalog.h"
#include "utils/messages/msg_output.h"

// Both statics are built on the first call and kept for the life of the program, so the pointer
// handed out stays valid. The storage must be static as well, because the cached pointer refers to
// it.
const UTCollationImplementationBase *pa_default_collation() {
    static CollationStorage storage;
    static const UTCollationImplementationBase *c = [] {
        coll_init_default(&storage, nullptr);
        return storage.get();
    }();
    return c;
}

namespace {

const UTCollationImplementationBase *default_collation() { return pa_default_collation(); }

// Copies at most 255 bytes and then the terminator, so a 300-byte text keeps its first 255 bytes.
// A null text gives an empty string, which is how pa_parse_status_reset clears the field.
void copy_status_text(char *out, const char *text) {
    size_t n = text != nullptr ? strlen(text) : 0;
    if (n > PA_STATUS_TEXT_SIZE - 1) n = PA_STATUS_TEXT_SIZE - 1;
    if (n) memmove(out, text, n);
    out[n] = '\0';
}

void end_of_text_message(char *out) {
    msg_format_server(out, PA_STATUS_TEXT_SIZE, PA_MSG_END_OF_TEXT, "the end of the statement");
}

struct TryCall {
    int (*routine)(pa_ParseContext *);
    pa_ParseContext *context;
};

// Adapts the routine to the untyped callback of req_run_under_frame. The routine's own result is
// dropped here, so pa_try answers 0 for a driver that returned 1 just as for one that returned 0.
void run_routine(void *arg) {
    TryCall *call = static_cast<TryCall *>(arg);
    call->routine(call->context);
}

}  // namespace

void pa_parse_status_set(pa_ParseStatus *record, int code, const char *text, int offset, int line) {
    record->code = code;
    copy_status_text(record->text, text);
    record->offset = offset;
    record->line = line;
}

void pa_parse_status_reset(pa_ParseStatus *record) { pa_parse_status_set(record, PA_STATUS_SUCCESS, nullptr, 0, 0); }

// The callers in this file declare the context without an initializer, so each plain field gets
// its starting value here. A field added to the struct needs a line here too, or it starts with
// whatever the stack held.
void pa_context_init(pa_ParseContext *context, const pa_ParseOptions *options, Connection *connection, const void *heap,
                     pa_Statement *root, a_flagger_settings *flagger) {
    context->connection = connection;
    const UTCollationImplementationBase *names = connection != nullptr ? connection->name_collation : nullptr;
    const UTCollationImplementationBase *texts = connection != nullptr ? connection->text_collation : nullptr;
    // The fallbacks chain: without a connection, or with one that has no name collation, names use
    // the default. Texts then fall back to the collation just chosen for names, so both pointers
    // are set in every case.
    context->collation = names != nullptr ? names : default_collation();
    context->text_collation = texts != nullptr ? texts : context->collation;
    context->database_service = nullptr;
    context->options = options;
    context->flagger = flagger;
    context->status_record = nullptr;
    context->heap = heap;
    context->root = root;
    context->frame = nullptr;
    context->status = PA_STATUS_SUCCESS;
    context->next_node_id = 1;
    size_t largest = heap_db_max_piece();
    // The test keeps the unsigned subtraction from wrapping and the limit from dropping below 32.
    // A largest piece of 4096 gives 4064, 65 gives 33, and 64 or less gives 32.
    context->constant_piece_limit = largest > 64 ? largest - 32 : 32;
    context->string_comparisons = 0;
    context->counted_tree = nullptr;
    context->constant_count = 0;
    context->flags = 0;
    context->procedure_lists[0] = context->procedure_lists[1] = nullptr;
    context->pending_statement_kind = PA_KIND_NONE;
    context->pending_options = nullptr;
    context->referencing = nullptr;
    context->state_stack = nullptr;
    context->value_stack = nullptr;
    context->token_stack = nullptr;
    context->line_stack = nullptr;
    context->offset_stack = nullptr;
    context->stack_depth = context->stack_capacity = 0;
    context->list_heads = nullptr;
    context->list_lasts = nullptr;
    context->list_end_capacity = 0;
    context->list_steps = 0;
    context->tables = &pa_sql_tables;
    context->trace = nullptr;
    context->trace_data = nullptr;
    context->routine_data = nullptr;
    context->select_depth = 0;
    context->select_mode = 0;
    context->call_depth = 0;
    context->pending_lists = nullptr;
    context->result_query = nullptr;
    context->pending_hints = nullptr;
    // The lexer comes last because it is handed the context, whose collations and options are
    // filled by now.
    pa_lexer_init(&context->lexer, context);
}

void pa_context_release(pa_ParseContext *context) {
    pa_table_hints_free(context, context->pending_hints);
    pa_lexer_release(&context->lexer);
}

// Links a frame on this function's stack into the chain, runs the routine, and unlinks the frame
// before looking at the result. A later raise therefore cannot reach a frame that no longer
// exists. A result of 0 is read as a normal return, so a thrown value has to be nonzero; the
// raises in this file throw -1.
int pa_try(int (*routine)(pa_ParseContext *), pa_ParseContext *context, pa_ErrorFrame **frame) {
    pa_ErrorFrame mine{*frame, 0, 0};
    *frame = &mine;
    TryCall call{routine, context};
    int r = req_run_under_frame(run_routine, &call);
    *frame = mine.outer;
    if (r == 0) return 0;
    // The raised mark is set by pa_throw alone, so a nonzero result without it came from some
    // other unwinding. It is passed on with its value unchanged, after the parser's frame has been
    // taken off the chain.
    if (!mine.raised) req_unwind(r);  // not the parser's: the request's own frame takes it
    return mine.value;
}

// Marks the frame and then unwinds. Both fields must be written first because req_unwind does not
// come back, and pa_try reads them to recognise the error as the parser's own.
void pa_throw(int value, pa_ErrorFrame *frame) {
    if (frame == nullptr) {
        err_assertion(1, PA_INTERNAL_NO_FRAME, "parser spawn_exit is null");
        req_unwind(-1);  // the fatal report returns only without a request
    }
    frame->raised = 1;
    frame->value = value;
    req_unwind(value);
}

// Puts the final message into the lexer's token buffer and fills the status record from there. The
// buffer matters even with a record present, because pa_run_parser writes the record again from it
// after the unwind.
void pa_raise(pa_ParseContext *context, int code, const char *text) {
    pa_Lexer *lx = &context->lexer;
    context->status = code;
    // The mask replaces the token's own text and an absent text, the two cases in which the record
    // would otherwise show the token. The comparison is by address, so a message a caller supplies
    // is kept as it is.
    if ((context->flags & PA_CONTEXT_SECRET_TEXT) && (text == nullptr || text == pa_token_text(lx)))
        text = PA_SECRET_TEXT_MASK;
    // The copy is skipped when the text already is the token buffer, so the buffer is not replaced
    // from itself. With no text, the buffer is emptied unless a token is pending, whose text then
    // becomes the message.
    if (text != nullptr && text != pa_token_text(lx))
        lx->token_text.Replace(text, strlen(text));
    else if (text == nullptr && lx->pending_token < 0)
        lx->token_text.Replace("", 0);
    if (context->status_record != nullptr)
        pa_parse_status_set(context->status_record, code, pa_token_text(lx), lx->token_offset, lx->line);
    pa_throw(-1, context->frame);
}

void pa_raise_msg(pa_ParseContext *context, int code, uint32_t message_id, ...) {
    char text[PA_STATUS_TEXT_SIZE];
    text[0] = '\0';
    va_list args;
    va_start(args, message_id);
    // Without a catalog the text stays an empty string, not null, so pa_raise reports an empty
    // message and not the current token. The local array may go with the unwind because pa_raise
    // copies it into the token buffer first.
    if (msg_catalog *c = msg_server_catalog()) msg_vformat(c, message_id, text, sizeof text, args);
    va_end(args);
    pa_raise(context, code, text);
}

// Chooses the message in order: the caller's text, the token's text, then the end-of-statement
// message when the token is empty. Secret text goes to pa_raise at once with a null text, so the
// mask is applied there, even at the end of the input. No else is needed, since pa_raise does not
// return.
void pa_raise_at_token(pa_ParseContext *context, int code, const char *text) {
    if (text != nullptr || (context->flags & PA_CONTEXT_SECRET_TEXT)) pa_raise(context, code, text);
    if (pa_token_length(&context->lexer) > 0) pa_raise(context, code, pa_token_text(&context->lexer));
    char end[PA_STATUS_TEXT_SIZE];
    end_of_text_message(end);
    pa_raise(context, code, end);
}

void pa_syntax_error(pa_ParseContext *context, const char *text) {
    pa_raise_at_token(context, PA_STATUS_SYNTAX_ERROR, text);
}

// Turns what the flagger found into a parse outcome: an error ends the parse, while a warning is
// noted and the parse goes on. Without a flagger it does nothing.
void pa_flag_construct(pa_ParseContext *context, const char *text, int keyword_token, int line, int offset) {
    a_flagger_settings *flagger = context->flagger;
    if (flagger == nullptr) return;
    pa_Lexer *lx = &context->lexer;
    pa_ParseStatus *record = context->status_record;
    if (flagger_error_found(flagger)) {
        // Cleared before raising, because the branches below leave by unwinding and never reach
        // the clearing at the end.
        flagger_settings_clear_found(flagger);
        if (text != nullptr || keyword_token == 0) pa_raise_at_token(context, PA_STATUS_FLAGGER_ERROR, text);
        const char *word = pa_keyword_text_of(keyword_token);
        if (word == nullptr) word = "";
        if (record != nullptr) pa_parse_status_set(record, PA_STATUS_FLAGGER_ERROR, word, offset, line);
        // The word must be in the token buffer as well as in the record: pa_run_parser rebuilds
        // the record from the buffer after an unwind, and the text would otherwise turn back into
        // the current token.
        lx->token_text.Replace(word, strlen(word));
        context->status = PA_STATUS_FLAGGER_ERROR;
        pa_throw(-1, context->frame);
    }
    if (flagger_warning_found(flagger) && context->status == PA_STATUS_SUCCESS && record != nullptr &&
        record->code == PA_STATUS_SUCCESS) {
        if (text != nullptr)
            pa_parse_status_set(record, PA_STATUS_FLAGGER_WARNING, text, offset, line);
        else if (const char *word = keyword_token != 0 ? pa_keyword_text_of(keyword_token) : nullptr)
            pa_parse_status_set(record, PA_STATUS_FLAGGER_WARNING, word, offset, line);
        else
            pa_parse_status_set(record, PA_STATUS_FLAGGER_WARNING,
                                (context->flags & PA_CONTEXT_SECRET_TEXT) ? PA_SECRET_TEXT_MASK : pa_token_text(lx),
                                lx->token_offset, lx->line);
        // Keeps the context's code equal to the record's. If they differed, pa_run_parser would
        // overwrite the warning's text and position with those of the last token.
        context->status = PA_STATUS_FLAGGER_WARNING;
    }
    // Cleared even when nothing was recorded, so that a finding is not charged to the next
    // construct.
    flagger_settings_clear_found(flagger);
}

void pa_check_heap_limit(pa_ParseContext *context) {
    // The node-making entries run with a null frame, where a raise would end in pa_throw's
    // assertion, so the check is skipped for them. A missing token buffer also skips it, since
    // pa_raise works on that buffer.
    if (context->frame == nullptr || context->lexer.token_text.Buffer() == nullptr) return;
    if (heap_usage_over_limit(context->heap)) pa_raise(context, PA_STATUS_STACK_OR_MEMORY, nullptr);
}

pa_Statement *pa_statement_begin(pa_ParseContext *context) {
    pa_Statement *s = static_cast<pa_Statement *>(heap_alloc(context->heap, PA_TAG_STATEMENT, sizeof(pa_Statement)));
    memset(s, 0, sizeof *s);
    s->line = uint16_t(context->lexer.line);
    s->node_number = context->next_node_id++;
    context->root = s;
    return s;
}

pa_LineRecord *pa_trace_line(pa_ParseContext *context, int kind, uint16_t value16, uintptr_t value32) {
    pa_Statement *s = context->root;
    if (s == nullptr) return nullptr;
    pa_LineRecord *r =
        static_cast<pa_LineRecord *>(heap_alloc(context->heap, PA_TAG_LINE_RECORD, sizeof(pa_LineRecord)));
    r->value16 = value16;
    r->line = uint16_t(context->lexer.line);
    r->kind = kind;
    r->value32 = value32;
    // The statement points at the last record, whose next is the first, so appending needs no
    // walk. With A and B stored, adding C sets C's next to A and B's next to C, then makes C the
    // last. A single record points to itself.
    if (s->line_records == nullptr) {
        r->next = r;
    } else {
        r->next = s->line_records->next;
        s->line_records->next = r;
    }
    s->line_records = r;
    return r;
}

namespace {

// Kind 9: whether every node of the expression is one the fixed-settings
// check accepts.
bool simple_expression(const pa_Node *n, int depth) {
    // An absent operand counts as simple, so nodes with optional parts pass. This comes before the
    // depth test, so a null is accepted at any depth.
    if (n == nullptr) return true;
    // Bounds the recursion. The root has depth 0, so a node at depth 200 is still examined and one
    // at 201 makes the whole expression not simple.
    if (depth > 200) return false;
    switch (n->type) {
    case E_IDENT:
    case E_DATEPART:
    case E_COLUMN:
    case E_HOSTVAR:
    case E_NUMERIC:
    case E_INTEGER:
    case E_HEX_INTEGER:
    case E_FLOAT:
    case E_STRING:
    case E_STRING_PIECES:
    case E_TYPED_LITERAL:
    case E_NULL:
    case E_TRIGGER_EVENT:
        return true;
    case E_ADD:
    case E_SUB:
    case E_MUL:
    case E_DIV:
    case E_AND:
    case E_OR:
    case E_BITAND:
    case E_BITOR:
    case E_BITXOR:
    case E_EQ:
    case E_NE:
    case E_GT:
    case E_GE:
    case E_LE:
    case E_LT:
    case E_CONCAT: {
        // The cast relies on each type listed above being stored as a pa_Binary. A type added to a
        // group must have that group's node layout.
        const pa_Binary *b = static_cast<const pa_Binary *>(n);
        return simple_expression(b->left, depth + 1) && simple_expression(b->right, depth + 1);
    }
    case E_LIKE:
    case E_BETWEEN:
    case E_IF: {
        const pa_Ternary *t = static_cast<const pa_Ternary *>(n);
        return simple_expression(t->first, depth + 1) && simple_expression(t->second, depth + 1) &&
               simple_expression(t->third, depth + 1);
    }
    case E_NEG:
    case E_BITNOT:
    case E_PAREN:
    case E_UPDATE_TEST:
    case E_CONFLICT_TEST:
    case E_NOT:
    case E_IS_NULL:
    case E_IS_FALSE:
    case E_IS_TRUE:
    case E_IS_UNKNOWN:
        return simple_expression(static_cast<const pa_Unary *>(n)->operand, depth + 1);
    case E_CAST:
        return simple_expression(static_cast<const pa_Cast *>(n)->operand, depth + 1);
    case E_ALIAS:
        return simple_expression(static_cast<const pa_Alias *>(n)->expr, depth + 1);
    case E_MEMBER:
        return simple_expression(static_cast<const pa_Member *>(n)->object, depth + 1);
    default:
        // Types not listed are refused, among them E_SELECT and E_UNION, so one subquery anywhere
        // in the tree fails the whole expression. A new node type is refused until it is added
        // above.
        return false;
    }
}

// Finishes the root after a parse that ended with success or a flagger warning. What root->record
// points to depends on the parse kind, so the expression view taken below is used for kinds 8 and
// 9 alone.
void after_parse(pa_ParseContext *context, int kind) {
    pa_Statement *root = context->root;
    if (root == nullptr) return;
    pa_Node *expr = static_cast<pa_Node *>(root->record);
    if (kind == 8 && expr != nullptr &&
        (expr->type == E_SELECT || expr->type == E_UNION || expr->type == E_INTERSECT || expr->type == E_EXCEPT))
        static_cast<pa_Block *>(expr)->block_flags |= 0x01;
    if (kind == 9) {
        // An absent expression passes the check too, so the bit is then set. The other branch
        // clears the bit explicitly, so it does not depend on what the flags held before.
        if (simple_expression(expr, 0))
            root->flags1 |= 0x10;
        else
            root->flags1 &= uint8_t(~0x10);
    }
    // Kinds 0, 4 and 5: a routine or procedure unit takes the procedure
    // lists and whether its body returns result sets.
    if ((kind == 0 || kind == 4 || kind == 5) &&
        (root->kind == PA_KIND_CREATE_PROCEDURE || root->kind == PA_KIND_ALTER_PROCEDURE ||
         root->kind == PA_KIND_PROCEDURE_UNIT) &&
        root->record != nullptr) {
        // This cast is valid because the statement kinds tested above select a routine definition
        // as the record.
        pa_RoutineDefinition *routine = static_cast<pa_RoutineDefinition *>(root->record);
        routine->procedure_lists[0] = context->procedure_lists[0];
        routine->procedure_lists[1] = context->procedure_lists[1];
        if (context->flags & 0x01) routine->flags |= PA_ROUTINE_RESULT_SETS;
    }
}

}  // namespace

// Runs one parse on a prepared context: it makes the root, starts the lexer, drives the grammar
// under a frame, and settles the status. The root is stored on the error path too, so the caller
// can receive a partly built statement and must look at the status code.
void pa_run_parser(pa_ParseContext *context, UTBufferedIStream *input, int kind, pa_ParseStatus *status,
                   pa_Statement **root) {
    // The root exists before the lexer starts, because pa_trace_line drops its records when there
    // is none.
    pa_statement_begin(context);
    pa_lexer_start(&context->lexer, input, kind);
    context->frame = nullptr;
    context->status_record = status;
    // The record must read 715 before the driver runs, since pa_flag_construct stores a warning
    // only over a success code.
    pa_parse_status_reset(status);
    if (kind == 2) context->flags |= 0x04;
    int r = pa_try(pa_lalr_drive, context, &context->frame);
    // Equal codes without an unwind leave the record alone, so a warning keeps the position of its
    // construct. After a raise the token buffer already holds the final message, or the mask for
    // secret text, so copying it again does not bring the token back.
    if (r != 0 || context->status != status->code) {
        pa_Lexer *lx = &context->lexer;
        pa_parse_status_set(status, context->status, pa_token_text(lx), lx->token_offset, lx->line);
        if (r != 0) {
            *root = context->root;
            return;
        }
    }
    if (context->status == PA_STATUS_SUCCESS || context->status == PA_STATUS_FLAGGER_WARNING)
        after_parse(context, kind);
    *root = context->root;
}

// Parser errors end inside pa_run_parser, which returns normally, so the release below is reached
// after them as well. The context starts without a root because pa_run_parser makes one.
int pa_parse_statement(UTBufferedIStream *input, Connection *connection, const void *heap,
                       const pa_ParseOptions *options, pa_ParseStatus *status, pa_Statement **root, int kind,
                       a_flagger_settings *flagger) {
    pa_ParseContext context;
    pa_context_init(&context, options, connection, heap, nullptr, flagger);
    pa_run_parser(&context, input, kind, status, root);
    pa_context_release(&context);
    return 1;
}

// ---- node-making outside a parse -----------------------------------------

namespace {

// Static, because contexts keep a pointer to the options and do not copy them.
const pa_ParseOptions &fixed_options() {
    static const pa_ParseOptions o = {PA_OPT_QUOTED_IDENTIFIER | PA_OPT_BACKSLASH_ESCAPES, 30, nullptr, 0, 0, 0};
    return o;
}

char *heap_copy(const void *heap, const char *text) {
    if (text == nullptr) return nullptr;
    size_t n = strlen(text);
    char *c = static_cast<char *>(heap_alloc(heap, HEAP_TAG_MISC, n + 1));
    memcpy(c, text, n + 1);
    return c;
}

}  // namespace

// The statement becomes the context's root for the interning. Without a statement the answer is
// null.
char *pa_make_identifier(const void *heap, Connection *connection, pa_Statement *statement, const char *text,
                         size_t length) {
    if (statement == nullptr) return nullptr;
    pa_ParseContext context;
    pa_context_init(&context, &fixed_options(), connection, heap, statement, nullptr);
    char *r = pa_constant_intern(&context, E_IDENT, text, length, false);
    pa_context_release(&context);
    return r;
}

// The type name is copied into the heap, so the caller's string need not outlast the call; a null
// name stays null. The scale is narrowed to 16 bits.
pa_DataType *pa_make_datatype(const void *heap, Connection *, int base_type, int length, int scale,
                              const char *type_name) {
    pa_DataType *t = static_cast<pa_DataType *>(heap_alloc(heap, PA_TAG_DATA_TYPE, sizeof(pa_DataType)));
    t->type_name = heap_copy(heap, type_name);
    t->length = length;
    t->scale = int16_t(scale);
    t->base_type = base_type;
    return t;
}

// The name and data type are kept as pointers, not copied, so they must live as long as the
// record. Mode 1 marks the column as OUT.
pa_Parameter *pa_make_result_column(const void *heap, Connection *, char *name, pa_DataType *data_type) {
    pa_Parameter *p = static_cast<pa_Parameter *>(heap_alloc(heap, PA_TAG_PARAMETER, sizeof(pa_Parameter)));
    memset(p, 0, sizeof *p);
    p->name = name;
    p->data_type = data_type;
    p->kind = 1;
    p->mode = 1;
    return p;
}

char *pa_make_string_constant(UTBufferedIStream *value, size_t length, const void *heap, Connection *connection,
                              pa_Statement *statement, const pa_ParseOptions *options) {
    pa_ParseContext context;
    pa_context_init(&context, options != nullptr ? options : &fixed_options(), connection, heap, statement, nullptr);
    size_t limit = context.constant_piece_limit;
    char *result = nullptr;
    // A length equal to the limit already takes the chain path. With a limit of 4064 and full
    // reads, 4063 bytes make one constant, 4064 a chain of one piece, and 10000 pieces of 4064,
    // 4064 and 1872.
    if (length < limit) {
        char *bytes = static_cast<char *>(heap_alloc(heap, PA_TAG_TOKEN_BUFFER, length + 1));
        size_t got = value->Read(bytes, unsigned(length));
        // With a statement the text is interned; without one a separate constant is made. The byte
        // count is what the stream delivered, which may be less than the length asked for.
        result = statement != nullptr ? pa_constant_intern(&context, E_STRING, bytes, got, false)
                                      : pa_constant_new(&context, E_STRING, bytes, got, false, false)->text;
        heap_free(bytes);
    } else {
        char *bytes = static_cast<char *>(heap_alloc(heap, PA_TAG_TOKEN_BUFFER, limit));
        pa_Constant *chain = nullptr;
        for (size_t left = length; left > 0;) {
            size_t want = left < limit ? left : limit;
            size_t got = value->Read(bytes, unsigned(want));
            // A stream that ends early stops the loop, and the chain keeps what has arrived. A
            // short read just lowers the remainder by the bytes received.
            if (got == 0) break;
            // The same buffer is refilled for the next piece and freed after the loop, so this
            // relies on the chain holding its own copy of the bytes.
            chain = pa_chain_append(&context, chain, bytes, got, false);
            left -= got;
        }
        heap_free(bytes);
        // When the stream gave nothing, an empty piece is made so that there is a text to return.
        if (chain == nullptr) chain = pa_chain_append(&context, nullptr, "", 0, false);
        result = chain->text;
    }
    pa_context_release(&context);
    return result;
}
