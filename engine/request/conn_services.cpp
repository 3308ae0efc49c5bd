// The connection's services for the parser, the unparser and the semantic
// passes.
#include "engine/request/conn_services.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include "engine/catalog/catalog_users.h"
#include "engine/parser/constants.h"
#include "engine/parser/ddl_builders.h"
#include "engine/parser/parse_nodes.h"
#include "engine/parser/unparser.h"
#include "engine/request/conn_charset.h"
#include "engine/request/connection.h"
#include "engine/request/request_context.h"
#include "engine/request/request_error.h"
#include "engine/request/statement_front.h"
#include "engine/semantic/statement_copy.h"
#include "engine/server/database.h"
#include "engine/store/heap.h"
#include "engine/values/hostvar_values.h"
#include "engine/values/password_hash.h"
#include "engine/values/user_def.h"
#include "engine/values/value_string.h"
#include "engine/values/value_text.h"
#include "utils/config/base64.h"
#include "utils/messages/msg_output.h"

namespace {

// Serves the connection's side of statement processing: it turns expressions and bound parameters
// into text, resolves the connection's user and authorities, keeps the forward-to state, and
// converts password hashes to text and back. Two process-wide hooks, the string evaluator and the
// global variable describer, are filled by their setters; while one is null, its lookup falls back
// to "not known". ExpressionToText hands out malloc memory that goes back through FreeMemory,
// while the other text services copy into storage the caller supplies. The hash pair mirrors
// itself: one side strips the base64 padding, the other restores it before decoding.
a_global_variable_describer g_global_variables = nullptr;
a_string_expression_evaluator g_string_evaluator = nullptr;

// The node's SQL text (one line, cut to 254 bytes) as the bad value's
// parameter; none when no text can be made.
void raise_bad_value(const pa_Node *node) {
    // Printing the node may disturb the request's error, so the state is saved and put back around
    // it; the bad-value error is then raised on the state that stood before.
    a_request_error_state saved;
    req_save_error(&saved);
    a_string *s = node != nullptr ? ps_node_to_sql_text(nullptr, node, true) : nullptr;
    req_restore_error(&saved);
    const uint8_t *bytes = s != nullptr ? dbstr_whole_bytes(s) : nullptr;
    if (bytes == nullptr) {
        err_raise(CONN_ERR_BAD_VALUE);
    } else {
        std::string text(reinterpret_cast<const char *>(bytes), s->length < 254 ? s->length : 254);
        err_raise1(CONN_ERR_BAD_VALUE, text.c_str());
    }
    dbstr_release(s);
}

// Nested parentheses are all stripped, so (('a')) yields the literal 'a'; null gives null.
const pa_Node *skip_parens(const pa_Node *n) {
    while (n != nullptr && n->type == E_PAREN) n = static_cast<const pa_Unary *>(n)->operand;
    return n;
}

}  // namespace

// ---- Connection members ---------------------------------------------------

char *Connection::ExpressionToText(const pa_Node *expression) {
    // The stripped node decides the path, so ('abc') counts as a literal, while the errors below
    // still quote the expression as it was passed in.
    const pa_Node *n = skip_parens(expression);
    std::string value;
    if (n != nullptr && (n->type == E_STRING || n->type == E_STRING_PIECES)) {
        // A literal is its own value.
        const pa_Constant *c = static_cast<const pa_Constant *>(n);
        // The total is checked before anything is reserved or copied, so an overlong literal is
        // refused without building it.
        const size_t length = pa_chain_length(c);
        if (length > dbstr_piece_limit()) {
            raise_bad_value(expression);
            return nullptr;
        }
        value.reserve(length);
        // Follows next_piece only while the current piece carries PA_TEXT_CHAINED, and stops once
        // the total is reached. Pieces 'ab' and 'cde' have length 5: after the first the size is 2
        // and the loop goes on, after the second it is 5 and it ends.
        for (const pa_Constant *p = c; p != nullptr && value.size() < length;
             p = (c->text_flags & PA_TEXT_CHAINED) ? p->next_piece : nullptr)
            value.append(p->text, p->text_len);
    } else {
        const int r = n != nullptr && g_string_evaluator != nullptr ? g_string_evaluator(this, n, &value) : 0;
        // An error the evaluator raised itself is kept, being more exact; the general one is
        // raised only when none is pending.
        if (r < 0) {
            if (!err_pending()) raise_bad_value(expression);
            return nullptr;
        }
        if (r == 0) {
            raise_bad_value(expression);
            return nullptr;
        }
    }
    // Within the longest value a statement may hold, and never cut: the
    // caller reads up to the NUL, so a value holding one is refused.
    if (value.size() > dbstr_piece_limit() || memchr(value.data(), '\0', value.size()) != nullptr) {
        raise_bad_value(expression);
        return nullptr;
    }
    // An empty value still gets one byte, holding just the NUL, so callers can tell an empty text
    // from the null returned on failure. The caller owns the block.
    char *text = static_cast<char *>(malloc(value.size() + 1));
    if (text == nullptr) {
        err_raise(ERR_NO_MEMORY);
        return nullptr;
    }
    memcpy(text, value.data(), value.size());
    text[value.size()] = '\0';
    return text;
}

// Must stay paired with the malloc in ExpressionToText; null is accepted, as free does nothing
// with it.
void Connection::FreeMemory(char *text) { free(text); }

// On success the caller holds a user it must Release, as HasAuthority does. The sign of user_id is
// tested before the cast, since -1 would otherwise be looked up as 4294967295. On false, *out is
// null.
bool Connection::GetAuthorityUser(UserDef **out) const {
    *out = nullptr;
    if (user_id < 0) return false;
    // The users of the connection's own database (whatever database the
    // current request runs on); a connection without one asks the current
    // request's database.
    UserDatabase *users = database != nullptr ? cat_catalog_users(database) : user_current_database();
    if (users != nullptr) *out = user_find_by_id(users, uint32_t(user_id));
    return *out != nullptr;
}

// Returns a pointer into the current request's own error, not a copy, so it must not be kept
// beyond that request; null when no request is current.
const a_request_error_state *Connection::GetErrorParameters() const {
    a_request *r = req_current();
    return r != nullptr ? &r->error : nullptr;
}

// An internal connection passes without a user lookup; one whose user can't be found has no
// authority at all.
bool Connection::HasAuthority(uint32_t bits) const {
    if (IsInternal()) return true;
    UserDef *u = nullptr;
    if (!GetAuthorityUser(&u)) return false;
    const bool has = u->HasAuthority(bits);
    u->Release();
    return has;
}

// ---- services -------------------------------------------------------------

size_t conn_memory_allowance(const Connection *) {
    // The limit counts pages, and zero means unlimited. With 1000 pages of 4096 bytes the result
    // is 4096000. Widening to size_t before multiplying keeps a large page count from wrapping in
    // 32 bits.
    const uint32_t limit = heap_request_page_limit();
    return limit == 0 ? SIZE_MAX : size_t(limit) * heap_page_size();
}

// The result is cleared first and filled only at the end, so each false return leaves it empty.
bool conn_bound_parameter_text(const Connection *connection, uint32_t number, std::string *out) {
    out->clear();
    const a_hostvar_values *values = connection != nullptr ? connection->bound_values : nullptr;
    if (values == nullptr || !values->is_supplied(number)) return false;
    const a_value *v = values->value_at(number);
    if (v == nullptr || v->null) return false;
    a_dbstr *text = dbstr_new_temp(15, 64);
    if (text == nullptr) return false;
    bool ok;
    {
        // The stream writes into text, so the inner scope ends it before text is read and
        // released; the failure flag is taken while the stream still exists.
        DbStrOStream stream(text);
        val_write_text(*v, &stream, 0, nullptr);
        ok = !stream.Failed();
    }
    if (ok) out->assign(reinterpret_cast<const char *>(text->data), text->length);
    dbstr_release(text);
    return ok;
}

// A plain store without a lock, so it has to happen before requests start to evaluate expressions.
void conn_set_string_expression_evaluator(a_string_expression_evaluator evaluator) { g_string_evaluator = evaluator; }

void conn_set_global_variable_describer(a_global_variable_describer describer) { g_global_variables = describer; }

int conn_global_variable(const char *name, a_variable_domain *out) {
    if (name == nullptr || g_global_variables == nullptr) return 0;
    return g_global_variables(name, out) ? 1 : 0;
}

int32_t conn_database_open(const Connection *connection) {
    const Database *db = connection != nullptr ? connection->database : nullptr;
    return db != nullptr && db->State() == DB_STATE_RUNNING ? 1 : 0;
}

// The flag tells an empty text from none: "" is held as a text, null is not, though forward_text
// is empty in both cases.
void conn_set_forward_text(Connection *connection, const char *text) {
    connection->has_forward_text = text != nullptr;
    connection->forward_text = text != nullptr ? text : "";
}

void conn_set_forwarding(Connection *connection, bool on) { connection->forwarding = on; }

// The name must be set before the text: once a text is held, even an empty one, this call changes
// nothing until the text is cleared.
void conn_set_forward_server(Connection *connection, const char *name) {
    if (connection->has_forward_text) return;
    connection->forward_server = name != nullptr ? name : "";
}

void conn_end_forward(Connection *connection) {
    connection->has_forward_text = false;
    connection->forward_text.clear();
    connection->forwarding = false;
    connection->forward_server.clear();
}

// The empty test comes first because the last byte is read at length - 1. Inside the value only
// ';' matters: a'b and a b need no quotes, while a;b does.
bool connstr_value_needs_quotes(const char *text, size_t length) {
    if (text == nullptr || length == 0) return false;
    // The casts matter to isspace, whose behaviour is undefined for negative values such as a
    // plain char above 127 can give.
    const unsigned char first = static_cast<unsigned char>(text[0]);
    const unsigned char last = static_cast<unsigned char>(text[length - 1]);
    if (first == '\'' || first == '"' || isspace(first) || isspace(last)) return true;
    return memchr(text, ';', length) != nullptr;
}

int conn_password_hash(const char *user, const char *password, char *out, size_t size) {
    if (user == nullptr || password == nullptr || out == nullptr) return 0;
    const uint32_t room = pwd_hash_buffer_size();
    if (room == 0) return 0;
    std::string stored(room, '\0');
    uint8_t *bytes = reinterpret_cast<uint8_t *>(&stored[0]);
    const uint32_t n = pwd_hash(bytes, room, user, uint32_t(strlen(user)), password, uint32_t(strlen(password)));
    if (n == 0) return 0;
    std::string text(b64_encoded_size(n, 0), '\0');
    long written = b64_encode_block(&text[0], bytes, n, 0);
    if (written < 0) return 0;
    size_t length = size_t(written);
    while (length > 0 && text[length - 1] == '=') --length;
    // The extra byte is for the NUL: a 20-byte hash encodes to 28 characters with one '=', leaving
    // 27, so out needs 28 bytes. Nothing has been written to out before this test.
    if (length + 1 > size) return 0;
    memcpy(out, text.data(), length);
    out[length] = '\0';
    return int(length);
}

uint32_t conn_password_hash_bytes(const char *text, uint8_t *out, uint32_t size) {
    if (text == nullptr) return 0;
    // The padding is rebuilt from the length alone: 27 characters get one '=' to reach 28, a
    // multiple of four, and the buffer below is then 28 * 3 / 4 + 1 = 22 bytes.
    std::string padded(text);
    while (padded.size() % 4 != 0) padded.push_back('=');
    std::string bytes(padded.size() * 3 / 4 + 1, '\0');
    long n = b64_decode_block(reinterpret_cast<uint8_t *>(&bytes[0]), padded.data(), padded.size());
    // The sign is tested before the casts, so a decoding failure can't pass as a huge length.
    // Well-formed base64 of a length that no stored hash has is refused too, and out stays
    // untouched.
    if (n <= 0 || uint32_t(n) > size || !pwd_is_hash_length(uint32_t(n))) return 0;
    memcpy(out, bytes.data(), size_t(n));
    return uint32_t(n);
}

msg_catalog *conn_message_list(const Connection *) { return msg_server_catalog(); }

// ---- parse support --------------------------------------------------------

int ParseSupport::Copy(const void *heap, Connection *connection, const pa_ParseOptions *options, const void *source,
                       void **out, int what, bool for_rewrite, bool keep_bindings, SemSubstitution *substitutions,
                       int32_t owner_source) {
    return CopyStatementPart(heap, connection, options, source, out, what, for_rewrite, keep_bindings, substitutions,
                             owner_source);
}

int ParseSupport::Unparse(UTBufferedOStream *out, const void *heap, Connection *connection,
                          pa_HostPrinter *host_printer, const pa_UnparseSettings *settings, pa_ParseStatus *status,
                          const void *root, uint32_t kind, bool host_printer_mode, bool one_line) {
    return pa_unparse(out, heap, connection, host_printer, settings, status, root, kind, host_printer_mode, one_line, 0,
                      nullptr);
}

// Gives the parser the hasher that yields text, the form conn_password_hash_bytes turns back into
// stored bytes.
void ps_front_end_install() { pa_set_password_hasher(conn_password_hash); }
