// Literal strings as values (see value_literal.h).
#include "engine/values/value_literal.h"

#include <string.h>
#include <new>
#include <vector>

#include "engine/parser/constants.h"
#include "engine/request/request_error.h"
#include "engine/values/compare_convert.h"
#include "engine/values/value.h"
#include "utils/etc/collation.h"
#include "utils/locale/charset_context.h"
#include "utils/locale/charset_tables.h"
#include "utils/locale/converters.h"

namespace {

// Reads straight from the literal's bytes.
class DbLookupStringIStream final : public IDbIStream {
public:
    // The whole rest of the text becomes the read window at once, without a copy, so the literal
    // must outlive the stream. Length 10 with offset 4 leaves 6 bytes; offset 10 or more starts at
    // the end.
    DbLookupStringIStream(const uint8_t *bytes, uint32_t length, uint32_t offset) {
        if (offset < length) {
            cur_ = const_cast<uint8_t *>(bytes) + offset;
            end_ptr_ = const_cast<uint8_t *>(bytes) + length;
        } else {
            cur_ = end_ptr_ = nullptr;
            end_ = 1;
        }
    }
    // The window already held everything, so a request for more can only mean the end.
    void Fill() override {
        cur_ = end_ptr_;
        end_ = 1;
    }
};

const uint8_t *text_bytes(const pa_Constant *c) { return reinterpret_cast<const uint8_t *>(c->text); }

bool is_chain(const pa_Constant *lit) { return (lit->text_flags & PA_TEXT_CHAINED) != 0; }

// Every byte of the literal. Only a chain's next_piece leads to more of the
// literal; a lone leaf's next_piece is its neighbour in the constant tree.
std::vector<uint8_t> all_bytes(const pa_Constant *lit) {
    if (!is_chain(lit)) return std::vector<uint8_t>(text_bytes(lit), text_bytes(lit) + lit->text_len);
    std::vector<uint8_t> out;
    out.reserve(pa_chain_length(lit));
    for (const pa_Constant *p = lit; p != nullptr; p = p->next_piece)
        out.insert(out.end(), text_bytes(p), text_bytes(p) + p->text_len);
    return out;
}

// Charsets are compared by pointer: two separate objects count as different even if they describe
// the same charset.
bool needs_conversion(const pa_Constant *lit) {
    if (!(lit->text_flags & PA_TEXT_NATIONAL)) return false;
    const a_value_collations &k = val_current_collations();
    return k.database->charset != k.national->charset;
}

}  // namespace

// open_istream constructs the stream in the caller's buffer with no size check of its own, so a
// member added to the stream class must still fit here.
static_assert(sizeof(DbLookupStringIStream) <= sizeof(a_dbstr_stream_storage), "literal stream storage");

// Only the pointer to the literal is kept, so the literal must live as long as this string.
DbLookupString::DbLookupString(const pa_Constant *lit, uint32_t total_length) : literal(lit) {
    refs = 1;
    length = total_length;
    flags = 0x2E;
}

DbLookupString::~DbLookupString() = default;

// literal_bytes reaches only this leaf's text, so the smaller of the two lengths bounds the copy.
// They are equal for strings made by val_set_from_literal.
a_string *DbLookupString::clone_to_heap(const void *owner, bool) {
    return text_from_bytes(owner, literal_bytes(), length <= literal->text_len ? length : literal->text_len);
}

// A request past the end is cut to the string: n = 8 on a length of 5 copies 5 bytes.
a_string *DbLookupString::prefix(uint32_t n) {
    const uint32_t k = n < length ? n : length;
    return text_from_bytes(nullptr, literal_bytes(), k <= literal->text_len ? k : literal->text_len);
}

IDbIStream *DbLookupString::open_istream(void *buffer, uint32_t offset, void *) {
    if (buffer == nullptr) return nullptr;
    return ::new (buffer) DbLookupStringIStream(literal_bytes(), length, offset);
}

// Unequal lengths answer before any byte is read. A chain's text is not in one piece, so the base
// class compares it; the n == 0 test keeps memcmp away from pointers that may be null.
bool DbLookupString::equals_bytes(const uint8_t *bytes, uint32_t n) {
    if (n != length) return false;
    if (is_chain(literal)) return a_string::equals_bytes(bytes, n);
    return n == 0 || memcmp(literal_bytes(), bytes, n) == 0;
}

// Binary is tested before national, so a literal with both marks is binary. 32767 bytes still take
// the short domain (21, 18 or 14), 32768 the long one (23, 20 or 16).
int val_literal_domain(const pa_Constant *lit, uint32_t total) {
    const bool big = total >= 32768;
    if (lit->type == E_BINARY || (lit->text_flags & PA_TEXT_BINARY) != 0) return big ? 23 : 21;
    if (lit->text_flags & PA_TEXT_NATIONAL) return big ? 20 : 18;
    return big ? 16 : 14;
}

// The direct form needs one leaf whose bytes are already in the database charset, and storage to
// build the string in. The value then refers to both storage and literal, so neither may go away
// before it; the other cases take a copy.
void val_set_from_literal(a_value &v, const pa_Constant *lit, const void *heap_anchor,
                          a_lookup_string_storage *storage) {
    if (is_chain(lit) || needs_conversion(lit) || storage == nullptr) {
        val_set_from_literal_copy(v, lit, heap_anchor);
        return;
    }
    DbLookupString *s = ::new (storage->bytes) DbLookupString(lit, lit->text_len);
    val_set_string(v, s, val_literal_domain(lit, lit->text_len));
}

void val_set_from_literal_copy(a_value &v, const pa_Constant *lit, const void *heap_anchor) {
    std::vector<uint8_t> bytes = all_bytes(lit);
    if (needs_conversion(lit)) {
        const a_value_collations &k = val_current_collations();
        CSConverter conv;
        // Room for four output bytes per input byte, plus 16 so that an empty literal still gets a
        // buffer: 10 bytes get 56.
        std::vector<uint8_t> out(bytes.size() * 4 + 16);
        size_t got = 0;
        const int made = conv.Init(&cs_context(), k.national->charset, k.database->charset);
        const int r = made ? conv.ConvertBuffer(out.data(), out.size(), &got, bytes.data(), bytes.size()) : -1;
        conv.Close();
        if (!made || r != kConvDone) {
            err_raise2(ERR_BAD_CONVERTER, k.database->charset ? k.database->charset->name() : "",
                       k.national->charset ? k.national->charset->name() : "");
        }
        out.resize(got);
        bytes.swap(out);
    }
    val_set_bytes(v, 0, heap_anchor, bytes.data(), uint32_t(bytes.size()));
    // The domain follows the length after conversion: a national literal that grows from 20000 to
    // 40000 bytes gets 20, not 18. It is written last, over the 0 given to val_set_bytes.
    v.domain = uint8_t(val_literal_domain(lit, uint32_t(bytes.size())));
}
