// The CAST initializers (see cast_initializers.h).
#include "engine/builtins/cast_initializers.h"

#include <string.h>

#include "engine/build/dfe_builder.h"
#include "engine/build/option_snapshot.h"
#include "engine/builtins/type_rules_gen.h"
#include "engine/expr/dfe_base.h"
#include "engine/expr/dfe_domain.h"
#include "engine/expr/dtype.h"
#include "engine/values/value.h"
#include "engine/values/value_convert.h"

namespace {

// Gives a cast node its result domain, worked out from the argument's domain, a statement option
// or a constant's digits. PrepareArgument can change the arguments before the node is built, and
// InitCastNode then rewrites the node's domain when the result is final. conv_cast_initializer
// picks the object for a row's kind code from one shared constant set, so the objects keep no
// state about a node and whatever they need arrives as parameters.
enum : int {
    DOMAIN_NVARCHAR = 19,
    DOMAIN_LONG_NVARCHAR = 20,
    DOMAIN_BINARY = 21,
    DOMAIN_LONG_BINARY = 23,
    DOMAIN_VARBIT = 31,
    DOMAIN_LONG_VARBIT = 32,
    CLASS_BIT = 1,
    kLongLength = 32767,
};

// The result domain given anew: `type` of `length`, the node's character
// length flag kept.
void set_domain(dfe_Base *node, const a_option_snapshot *options, int type, int length, int char_length) {
    // Type, length and flag come in by value, so callers may pass fields of the very domain that
    // is being overwritten here.
    dfe_domain_init_with_options(&node->domain, options, type, length, 0, char_length);
}

// The varying type of the result's class (a long type gives way to it).
int varying_type(const dfe_Base *node) { return dtype_class_varying_type(node->domain.storage_class()); }

// The argument's domain; none without an argument.
const a_dfe_domain *argument_domain(dfe_Base *node) {
    dfe_Base *arg = node->ChildCount() > 0 ? node->Child(0) : nullptr;
    // A null answer makes the callers leave the domain as the row gave it.
    return arg != nullptr ? &arg->domain : nullptr;
}

// The argument's length in its own units when it is bounded; -1 for a long
// type (whose values may reach any length).
int bounded_length(const a_dfe_domain &d) { return dtype_is_long(d.domain()) ? -1 : int(d.length); }

// The value read is thrown away: the read itself is what marks the option as used by the
// statement. The entry's kind decides which reader may be called, and a missing snapshot or an
// entry out of range is ignored.
void mark(const a_option_snapshot *options, int entry) {
    if (options == nullptr || entry < 0 || entry >= OPTSNAP_ENTRIES) return;
    if (optsnap_entry(entry).kind == OPTSNAP_KIND_STRING)
        (void)optsnap_string_value(options, entry);
    else
        (void)optsnap_int_value(options, entry);
}

// The snapshot entry of a statement option named by a row; -1 for none.
int option_entry(const char *name) {
    // Names are compared exactly, case included. The -1 also serves as "no option" in
    // conv_cast_initializer.
    if (name == nullptr) return -1;
    for (int e = 0; e < OPTSNAP_ENTRIES; e++)
        if (strcmp(optsnap_entry(e).option, name) == 0) return e;
    return -1;
}

}  // namespace

// The defaults do nothing, so a node with the plain initializer keeps its row's result class and
// its arguments as built.
void fcn_CastInitializer::InitCastNode(dfe_Base *, const a_option_snapshot *, bool) const {}
void fcn_CastInitializer::PrepareArgument(dfe_ExprBuilder *, dfe_BuildArgs *) const {}

void conv_CastStringInitializer::InitCastNode(dfe_Base *node, const a_option_snapshot *options, bool final) const {
    if (final) set_domain(node, options, varying_type(node), length, node->domain.char_length);
}

void conv_CastTimeToStringInitializer::InitCastNode(dfe_Base *node, const a_option_snapshot *options,
                                                    bool final) const {
    // Marked before the test of final, because the conversion depends on the format even when the
    // cast's target fixes the length.
    mark(options, option);
    if (!final || options == nullptr) return;
    uint32_t n = optsnap_string_length(options, option);
    // A format without a known length leaves the row's domain in place.
    if (n == 0) return;
    const int per_char = dtype_max_char_bytes(node->domain.class_desc());
    // The option's length counts characters, so it is widened to bytes: 10 characters of up to 4
    // bytes give 40. The cap then turns 10000 characters, 40000 bytes, into 32767.
    if (per_char > 1) n *= uint32_t(per_char);
    if (n > kLongLength) n = kLongLength;
    // Saved because both calls below need the flag the node had before its domain was rewritten.
    const int char_length = node->domain.char_length;
    // If 32767 is taken as a count of 4-byte characters, the domain could reach 131068 bytes; the
    // second call then lowers the length to 32767 / 4 = 8191.
    set_domain(node, options, varying_type(node), int(n), char_length);
    // A length counting characters must stay within the string limit in
    // bytes too.
    if (!dtype_is_long(node->domain.domain()) && dfe_domain_max_bytes(node->domain) > kLongLength)
        set_domain(node, options, node->domain.domain(), kLongLength / (per_char > 0 ? per_char : 1), char_length);
}

void conv_CastStrTsInitializer::InitCastNode(dfe_Base *, const a_option_snapshot *options, bool) const {
    for (int e : {OPTSNAP_DATE_ORDER, OPTSNAP_NEAREST_CENTURY, OPTSNAP_TRUNCATE_TIMESTAMP_VALUES,
                  OPTSNAP_DEFAULT_TIMESTAMP_INCREMENT})
        mark(options, e);
}

// With one option the second slot holds 0, which is itself a valid entry number; count is what
// keeps it from being marked.
conv_CastOptionInitializer::conv_CastOptionInitializer(uint8_t first, int second)
    : count(second < 0 ? 1 : 2), options{first, uint8_t(second < 0 ? 0 : second)} {}

void conv_CastOptionInitializer::InitCastNode(dfe_Base *, const a_option_snapshot *snapshot, bool) const {
    for (uint8_t i = 0; i < count; i++) mark(snapshot, options[i]);
}

void conv_CastNumStringInitializer::InitCastNode(dfe_Base *node, const a_option_snapshot *options,
                                                 bool final) const {
    const a_dfe_domain *arg = argument_domain(node);
    // Arguments that are not packed decimals keep the length their row gave.
    if (!final || arg == nullptr || arg->representation() != DTYPE_PACKED_DECIMAL) return;
    // The digits, the point when there is a scale, a sign and a leading
    // digit's room.
    const int length = (arg->precision() + (arg->scale() > 0 ? 1 : 0) + 2) & 0x3FF;
    // Precision 30 with scale 6 gives 30 + 1 + 2 = 33 characters, and precision 10 with scale 0
    // gives 12. The mask keeps the length below 1024.
    set_domain(node, options, varying_type(node), length, node->domain.char_length);
}

void conv_CastStrToNCharInitializer::InitCastNode(dfe_Base *node, const a_option_snapshot *options,
                                                  bool final) const {
    if (!final) return;
    // The length is carried over unchanged and the flag 1 makes it count characters, whatever the
    // node's flag was before.
    const int n = node->domain.length;
    if (n < kLongLength)
        set_domain(node, options, DOMAIN_NVARCHAR, n, 1);
    else
        set_domain(node, options, DOMAIN_LONG_NVARCHAR, kLongLength, 1);
}

void conv_CastNCharToStrInitializer::InitCastNode(dfe_Base *node, const a_option_snapshot *options,
                                                  bool final) const {
    // Type, length and flag stay the same; what this call adds is that the domain is initialised
    // with the statement's options.
    if (final) set_domain(node, options, node->domain.domain(), node->domain.length, node->domain.char_length);
}

void conv_CastNumInitializer::InitCastNode(dfe_Base *node, const a_option_snapshot *options, bool final) const {
    if (!final) return;
    // The fallback, kept for an argument that is not constant, is NULL or is not an exact integer.
    int precision = digits;
    dfe_Base *arg = node->ChildCount() > 0 ? node->Child(0) : nullptr;
    if (arg != nullptr && arg->HasCurrentValue()) {
        a_value v;
        val_init(v);
        int64_t x = 0;
        if (arg->GetCurrentValue(v) && !v.null && val_get_int64_exact(v, &x)) {
            // The digits of the integer, its minus sign not counted.
            uint64_t m = x < 0 ? uint64_t(0) - uint64_t(x) : uint64_t(x);
            // The magnitude is unsigned, so even the smallest 64-bit integer has one. For -250 the
            // loop goes 250, 25, 2 and ends at precision 3; zero never enters it and counts as 1
            // digit.
            precision = 1;
            while (m >= 10) {
                m /= 10;
                precision++;
            }
        }
        // Released on every path, also when the value was NULL or not an integer, since it may
        // hold a reference.
        val_release(v);
    }
    set_domain(node, options, node->domain.domain(), precision, 0);
}

// The folded node replaces the child in the argument list, so InitCastNode later finds a current
// value on it: 40 + 2 becomes 42 and gives precision 2.
void conv_CastNumInitializer::PrepareArgument(dfe_ExprBuilder *builder, dfe_BuildArgs *args) const {
    if (builder != nullptr && args->count > 0 && args->children[0] != nullptr)
        args->children[0] = builder->FoldConstant(args->children[0]);
}

void conv_CastUUIDStrInitializer::InitCastNode(dfe_Base *node, const a_option_snapshot *options, bool final) const {
    if (!final || options == nullptr) return;
    // 32 hexadecimal digits, plus four hyphens when the option's lowest bit is set. Without a
    // snapshot the row's domain stays.
    const int length = (optsnap_int_value(options, OPTSNAP_UUID_HAS_HYPHENS) & 1) != 0 ? 36 : 32;
    set_domain(node, options, varying_type(node), length, node->domain.char_length);
}

void conv_CastBinBitStrInitializer::InitCastNode(dfe_Base *node, const a_option_snapshot *options,
                                                 bool final) const {
    const a_dfe_domain *arg = argument_domain(node);
    if (!final || arg == nullptr) return;
    const int bytes = bounded_length(*arg);
    // 4095 bytes make 32760 bits, which still fits a bounded varbit; 4096 would make 32768 and
    // pass the limit of 32767. A length of 0 becomes 1 bit, so the domain is never empty.
    if (bytes < 0 || bytes > 4095)
        set_domain(node, options, DOMAIN_LONG_VARBIT, kLongLength, 0);
    else
        set_domain(node, options, DOMAIN_VARBIT, bytes > 0 ? 8 * bytes : 1, 0);
}

void conv_CastBitStrBinInitializer::InitCastNode(dfe_Base *node, const a_option_snapshot *options,
                                                 bool final) const {
    const a_dfe_domain *arg = argument_domain(node);
    if (!final || arg == nullptr) return;
    const int bits = bounded_length(*arg);
    // Bits are rounded up to whole bytes: 9 bits need (9 + 7) / 8 = 2, and 32766 bits need 4096. A
    // length of 0 still gets one byte.
    if (bits < 0 || bits >= kLongLength)
        set_domain(node, options, DOMAIN_LONG_BINARY, kLongLength, 0);
    else
        set_domain(node, options, DOMAIN_BINARY, bits > 0 ? (bits + 7) / 8 : 1, 0);
}

void conv_CastBitStrStrInitializer::InitCastNode(dfe_Base *node, const a_option_snapshot *options,
                                                 bool final) const {
    const a_dfe_domain *arg = argument_domain(node);
    if (!final || arg == nullptr) return;
    const int n = bounded_length(*arg);
    if (n <= 0) return;  // a long argument: the long result stays
    // One character per bit, so 12 bits give a length of 12.
    set_domain(node, options, varying_type(node), n, node->domain.char_length);
}

void conv_CastIntBitInitializer::InitCastNode(dfe_Base *node, const a_option_snapshot *options, bool final) const {
    const a_dfe_domain *arg = argument_domain(node);
    if (!final || arg == nullptr) return;
    // Bit is singled out because its storage size would count 8 bits for a single one. A 4-byte
    // integer gives 32; a type with no fixed size gives nothing above 0 and keeps the row's
    // domain.
    const int bits = arg->storage_class() == CLASS_BIT ? 1 : 8 * dtype_fixed_size(arg->domain());
    if (bits > 0) set_domain(node, options, DOMAIN_VARBIT, bits, 0);
}

namespace {

// The objects the conversion family makes, once.
struct Initializers {
    fcn_CastInitializer plain;
    // Looked up by length. Where a length occurs twice the first object is answered, and both
    // behave alike.
    conv_CastStringInitializer strings[8]{
        conv_CastStringInitializer{16}, conv_CastStringInitializer{11}, conv_CastStringInitializer{21},
        conv_CastStringInitializer{8},  conv_CastStringInitializer{4},  conv_CastStringInitializer{4},
        conv_CastStringInitializer{8},  conv_CastStringInitializer{17}};
    conv_CastTimeToStringInitializer times[3]{conv_CastTimeToStringInitializer{OPTSNAP_DATE_FORMAT},
                                              conv_CastTimeToStringInitializer{OPTSNAP_TIME_FORMAT},
                                              conv_CastTimeToStringInitializer{OPTSNAP_TIMESTAMP_FORMAT}};
    conv_CastStrTsInitializer string_ts[2];
    conv_CastOptionInitializer date_order[2]{{OPTSNAP_DATE_ORDER, OPTSNAP_NEAREST_CENTURY},
                                             {OPTSNAP_DATE_ORDER, OPTSNAP_NEAREST_CENTURY}};
    conv_CastOptionInitializer date_format{OPTSNAP_DATE_FORMAT, -1};
    conv_CastNumStringInitializer num_string;
    conv_CastStrToNCharInitializer string_to_nchar;
    conv_CastNCharToStrInitializer nchar_to_string;
    conv_CastUUIDStrInitializer uuid_string;
    conv_CastBinBitStrInitializer binary_bits;
    conv_CastBitStrBinInitializer bits_binary;
    conv_CastBitStrStrInitializer bits_string;
    conv_CastIntBitInitializer int_bits;
    conv_CastNumInitializer numerics[2]{conv_CastNumInitializer{10}, conv_CastNumInitializer{20}};
};

// A function-local static is built by the first caller, once even when several threads arrive
// together, and does not depend on the initialisation order of source files. CastTables calls this
// while it is being built, so these objects also outlive it.
const Initializers &initializers() {
    static const Initializers i;
    return i;
}

}  // namespace

const fcn_CastInitializer *fcn_default_cast_initializer() { return &initializers().plain; }

// Answers null for a kind, length, digit count or option combination that has no object here;
// nothing is created on demand.
const fcn_CastInitializer *conv_cast_initializer(int kind, int32_t n, const char *option1, const char *option2) {
    const Initializers &i = initializers();
    switch (kind) {
    case BLT_CAST_INIT_PLAIN: return &i.plain;
    case BLT_CAST_INIT_STRING:
        for (const auto &s : i.strings)
            if (s.length == n) return &s;
        return nullptr;
    case BLT_CAST_INIT_NUMERIC:
        for (const auto &s : i.numerics)
            if (s.digits == n) return &s;
        return nullptr;
    case BLT_CAST_INIT_OPTION: {
        const int a = option_entry(option1), b = option_entry(option2);
        if (a == OPTSNAP_DATE_ORDER && b == OPTSNAP_NEAREST_CENTURY) return &i.date_order[0];
        // A second name that is absent and one the snapshot does not know both give -1 and are
        // treated alike.
        if (a == OPTSNAP_DATE_FORMAT && b < 0) return &i.date_format;
        return nullptr;
    }
    case BLT_CAST_INIT_TIME_STRING: {
        // An unknown name gives -1, which no object carries, so the loop finds nothing.
        const int e = option_entry(option1);
        for (const auto &t : i.times)
            if (t.option == e) return &t;
        return nullptr;
    }
    case BLT_CAST_INIT_STRING_TS: return &i.string_ts[0];
    case BLT_CAST_INIT_NUM_STRING: return &i.num_string;
    case BLT_CAST_INIT_UUID_STRING: return &i.uuid_string;
    case BLT_CAST_INIT_INT_BITS: return &i.int_bits;
    case BLT_CAST_INIT_BITS_BINARY: return &i.bits_binary;
    case BLT_CAST_INIT_BINARY_BITS: return &i.binary_bits;
    case BLT_CAST_INIT_BITS_STRING: return &i.bits_string;
    case BLT_CAST_INIT_NCHAR_TO_STRING: return &i.nchar_to_string;
    case BLT_CAST_INIT_STRING_TO_NCHAR: return &i.string_to_nchar;
    default: return nullptr;
    }
}
