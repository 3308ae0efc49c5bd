// Literal strings as values (see value_literal.h).
#include "engine/values/value_literal.h"

#include <new>
#include <string.h>
#include <vector>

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
    DbLookupStringIStream(const uint8_t *bytes, uint32_t length, uint32_t offset) {
        if (offset < length) {
            cur_ = const_cast<uint8_t *>(bytes) + offset;
            end_ptr_ = const_cast<uint8_t *>(bytes) + length;
        } else {
            cur_ = end_ptr_ = nullptr;
            end_ = 1;
        }
    }
    void Fill() override {
        cur_ = end_ptr_;
        end_ = 1;
    }
};

std::vector<uint8_t> all_bytes(const a_parse_literal *lit) {
    std::vector<uint8_t> out(lit->bytes, lit->bytes + lit->length);
    if (lit->flags & PT_LITERAL_CONTINUED)
        for (const a_parse_literal *p = lit->next; p != nullptr; p = p->next)
            out.insert(out.end(), p->bytes, p->bytes + p->length);
    return out;
}

bool needs_conversion(const a_parse_literal *lit) {
    if (!(lit->flags & PT_LITERAL_NATIONAL)) return false;
    const a_value_collations &k = val_current_collations();
    return k.database->charset != k.national->charset;
}

}  // namespace

static_assert(sizeof(DbLookupStringIStream) <= sizeof(a_dbstr_stream_storage), "literal stream storage");

DbLookupString::DbLookupString(const a_parse_literal *lit, uint32_t total_length) : literal(lit) {
    refs = 1;
    length = total_length;
    flags = 0x2E;
}

DbLookupString::~DbLookupString() = default;

a_string *DbLookupString::clone_to_heap(const void *owner, bool) {
    return text_from_bytes(owner, literal->bytes, length <= literal->length ? length : literal->length);
}

a_string *DbLookupString::prefix(uint32_t n) {
    const uint32_t k = n < length ? n : length;
    return text_from_bytes(nullptr, literal->bytes, k <= literal->length ? k : literal->length);
}

IDbIStream *DbLookupString::open_istream(void *buffer, uint32_t offset, void *) {
    if (buffer == nullptr) return nullptr;
    return ::new (buffer) DbLookupStringIStream(literal->bytes, length, offset);
}

bool DbLookupString::equals_bytes(const uint8_t *bytes, uint32_t n) {
    if (n != length) return false;
    if (literal->flags & PT_LITERAL_CONTINUED) return a_string::equals_bytes(bytes, n);
    return n == 0 || memcmp(literal->bytes, bytes, n) == 0;
}

int val_literal_domain(const a_parse_literal *lit, uint32_t total) {
    const bool big = total >= 32768;
    if (lit->type == PT_BINARY_LITERAL) return big ? 23 : 21;
    if (lit->flags & PT_LITERAL_NATIONAL) return big ? 20 : 18;
    return big ? 16 : 14;
}

void val_set_from_literal(a_value &v, const a_parse_literal *lit, const void *heap_anchor,
                          a_lookup_string_storage *storage) {
    if ((lit->flags & PT_LITERAL_CONTINUED) || needs_conversion(lit) || storage == nullptr) {
        val_set_from_literal_copy(v, lit, heap_anchor);
        return;
    }
    DbLookupString *s = ::new (storage->bytes) DbLookupString(lit, lit->length);
    val_set_string(v, s, val_literal_domain(lit, lit->length));
}

void val_set_from_literal_copy(a_value &v, const a_parse_literal *lit, const void *heap_anchor) {
    std::vector<uint8_t> bytes = all_bytes(lit);
    if (needs_conversion(lit)) {
        const a_value_collations &k = val_current_collations();
        CSConverter conv;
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
    v.domain = uint8_t(val_literal_domain(lit, uint32_t(bytes.size())));
}
