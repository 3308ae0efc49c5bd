// Client host-variable data into values (see client_data.h).
#include "engine/builtins/client_data.h"

#include <string.h>

#include "engine/builtins/value_conversion.h"
#include "engine/expr/dfe_domain.h"
#include "engine/protocol/pres.h"
#include "engine/request/request_error.h"
#include "engine/values/value.h"
#include "engine/values/value_convert.h"

namespace {

// Turns the bytes of one host variable into a value and sets the domain that describes it. The
// client type picks a row of kClientTypes, which gives the domain, the form of the bytes and the
// length they must have. Binary images and strings are loaded directly, while decimals, dates and
// times are loaded as varchar first and then cast unless the caller asks to keep the text. A
// failure leaves the value null with an error raised.
enum Form { NONE, TEXT, BYTES, BINARY_IMAGE, CONVERTED_TEXT };

struct ClientType {
    int domain;
    Form form;
    uint32_t width;  // bytes of a binary image; 0 any
};

// By client data type 0-38.
const ClientType kClientTypes[39] = {
    {15, TEXT, 0},            // 0 varchar
    {14, TEXT, 0},            // 1 fixed char
    {16, TEXT, 0},            // 2 long varchar
    {3, BINARY_IMAGE, 2},     // 3 smallint
    {5, BINARY_IMAGE, 4},     // 4 int
    {7, BINARY_IMAGE, 8},     // 5 bigint
    {4, BINARY_IMAGE, 2},     // 6 unsigned smallint
    {6, BINARY_IMAGE, 4},     // 7 unsigned int
    {8, BINARY_IMAGE, 8},     // 8 unsigned bigint
    {2, BINARY_IMAGE, 1},     // 9 tinyint
    {1, BINARY_IMAGE, 1},     // 10 bit
    {11, BINARY_IMAGE, 4},    // 11 float
    {12, BINARY_IMAGE, 8},    // 12 double
    {9, CONVERTED_TEXT, 0},   // 13 decimal as text
    {26, CONVERTED_TEXT, 0},  // 14 date as text
    {25, CONVERTED_TEXT, 0},  // 15 time as text
    {27, CONVERTED_TEXT, 0},  // 16 timestamp as text
    {21, BYTES, 0},           // 17 binary
    {-1, NONE, 0},            // 18 a connection variable's name (the list's own)
    {23, BYTES, 0},           // 19 long binary
    {19, TEXT, 0},            // 20 nvarchar
    {20, TEXT, 0},            // 21 long nvarchar
    {24, BYTES, 16},          // 22 uniqueidentifier
    {33, TEXT, 0},            // 23 xml
    {22, BYTES, 0},           // 24 varbinary
    {18, TEXT, 0},            // 25 nchar
    {-1, NONE, 0}, {-1, NONE, 0}, {-1, NONE, 0}, {-1, NONE, 0}, {-1, NONE, 0}, {-1, NONE, 0},
    {-1, NONE, 0}, {-1, NONE, 0}, {-1, NONE, 0}, {-1, NONE, 0}, {-1, NONE, 0}, {-1, NONE, 0},
    {-1, NONE, 0},
};

// Returns false so that a caller can null the value, raise the error and leave in one statement.
bool refuse(a_value &v, const char *what) {
    val_set_data(v, 0, 0, 0, true);
    err_raise(ERR_CANNOT_CONVERT, what);
    return false;
}

}  // namespace

int blt_client_type_domain(int client_type) {
    if (client_type < 0 || client_type > 38) return -1;
    return kClientTypes[client_type].domain;
}

bool blt_client_data_to_value(a_value &v, const a_hostvar_descriptor &d, const void *heap_anchor,
                              a_dfe_domain *out_domain, int mode) {
    const int domain = blt_client_type_domain(d.client_type);
    if (domain < 0) return refuse(v, "client data type");
    const ClientType &t = kClientTypes[d.client_type];
    // Checked before any byte is read: an int (width 4) sent with 2 bytes is refused here. Width 0
    // accepts any length.
    if (t.width && d.length != t.width) return refuse(v, val_domain(domain).name);
    dfe_domain_init_with_options(out_domain, nullptr, domain, -1, 0, 0);
    switch (t.form) {
    case BINARY_IMAGE:
        if (!val_set_from_binary(v, domain, d.data, d.length)) return refuse(v, val_domain(domain).name);
        v.domain = uint8_t(domain);
        return true;
    case TEXT:
    case BYTES:
        if (!val_set_string_bytes(v, heap_anchor, d.data, d.length, domain)) return refuse(v, val_domain(domain).name);
        return true;
    case CONVERTED_TEXT: {
        const int text_domain = 15;
        if (!val_set_string_bytes(v, heap_anchor, d.data, d.length, text_domain)) return refuse(v, "varchar");
        // The output domain was already set to the declared type above, so it is set again to
        // match the text that the value now holds.
        if (mode == 1) {
            dfe_domain_init_with_options(out_domain, nullptr, text_domain, -1, 0, 0);
            return true;
        }
        if (!val_convert_by_cast(v, val_class_of_domain(domain), heap_anchor)) {
            // The value may still hold the text here, so it is nulled by hand; refuse() would
            // raise a second error.
            val_set_data(v, 0, 0, 0, true);
            return false;  // the conversion raised its error
        }
        v.domain = uint8_t(domain);
        // The declared domain came without a precision, so it is taken from the converted number:
        // the low byte goes first and the high byte second, so 0x020A gives 10 and 2.
        if (val_class_of_domain(domain) == 9) {
            const uint16_t ps = val_numeric_precision_scale(v);
            dfe_domain_init_with_options(out_domain, nullptr, domain, ps & 0xFF, ps >> 8, 0);
        }
        return true;
    }
    case NONE:
        break;
    }
    return refuse(v, "client data type");
}
