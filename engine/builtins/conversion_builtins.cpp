// The conversion family's callbacks and factories: isdate, isnumeric,
// hextoint, inttohex, uuidtostr and strtouuid. The rows name the callbacks
// (family_rows.txt); isdate and isnumeric also take NULL (answering 0).
#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "engine/build/dfe_builder.h"
#include "engine/build/dfe_factory.h"
#include "engine/build/option_snapshot.h"
#include "engine/builtins/builtin_value_io.h"
#include "engine/builtins/conversion_support.h"
#include "engine/expr/dfe_base.h"
#include "engine/expr/dfe_builtin.h"
#include "engine/expr/dfe_domain.h"
#include "engine/machine/dfm_call_frame.h"
#include "engine/machine/dfm_value_errors.h"
#include "engine/request/request_error.h"
#include "engine/values/datetime.h"
#include "engine/values/datetime_text.h"
#include "engine/values/value.h"
#include "engine/values/value_convert.h"
#include "engine/values/value_string.h"

namespace {

enum : int { kIntType = 5, kVarcharType = 15, kUuidType = 24, kEntryNoText = 164 };

// The pointer is dereferenced at once, so i must name an argument the frame really has.
a_value &arg(dfm_CallFrame *f, uint32_t i) { return *f->GetArg(i); }
void set_int(dfm_CallFrame *f, int32_t x) { val_set_int32(f->result, kIntType, x); }
int set_bytes(dfm_CallFrame *f, const char *bytes, size_t n) {
    return blt_result_bytes(f, reinterpret_cast<const uint8_t *>(bytes), uint32_t(n));
}

// The text of argument 0; false when the argument holds none.
bool text_arg(dfm_CallFrame *f, std::string *text) { return blt_arg_text(f, 0, text); }

// This only raises; the calling callback must still write a result, 0 in conv_isdate and NULL in
// conv_hextoint.
void raise_no_text() { err_raise(kEntryNoText, "Parameter 1"); }

// Whether the text is one number the scan reads whole (surrounded by
// blanks, written with digits, signs, exponent letters and the point only)
// and in the range of a double.
bool scan_number(const std::string &text) {
    size_t stop = 0;
    bool range = false;
    (void)conv_scan_number(text.data(), 0, text.size(), &stop, &range);
    // A stop of 0 turns away the empty text, for which stop == text.size() would hold by itself. A
    // stop before the end means characters were left over, as in "12x".
    return stop != 0 && stop == text.size() && !range;
}

}  // namespace

int conv_isnumeric(dfm_CallFrame *f) {
    std::string text;
    // The tests run left to right: a NULL argument is never read as text, and one without text
    // answers 0 with no error, unlike conv_isdate.
    set_int(f, !arg(f, 0).null && text_arg(f, &text) && scan_number(text) ? 1 : 0);
    return 1;
}

int conv_isdate(dfm_CallFrame *f) {
    if (arg(f, 0).null) {
        set_int(f, 0);
        return 1;
    }
    std::string text;
    if (!text_arg(f, &text)) {
        raise_no_text();
        set_int(f, 0);
        return 1;
    }
    a_datetime_parts parts;
    // Only the success of the parse matters; the parts it fills are dropped.
    set_int(f, conn_parse_datetime_n(&parts, text.data(), text.size()) ? 1 : 0);
    return 1;
}

// Strips blanks and an optional 0x, reduces long input to its low 8 digits by dropping sign
// extension, then checks that the 32-bit result has the sign the dropped digits implied. Malformed
// text raises a bad-argument error with a NULL result, while well-formed digits that do not fit go
// through ConversionFailed.
int conv_hextoint(dfm_CallFrame *f) {
    std::string text;
    if (!text_arg(f, &text)) {
        raise_no_text();
        f->SetResultNull();
        return 1;
    }
    size_t b = 0;
    while (b < text.size() && text[b] == ' ') ++b;
    size_t e = text.size();
    while (e > b && text[e - 1] == ' ') --e;
    size_t d = b;
    if (e - d >= 2 && text[d] == '0' && (text[d + 1] == 'x' || text[d + 1] == 'X')) d += 2;
    std::string digits = text.substr(d, e - d);
    // fill is the digit that sign extension would repeat: '0' when the first digit's top bit is
    // clear, 'f' when it is set. It stays 0 for empty text or a first character that is no hex
    // digit, and 0 marks the text as malformed from here on.
    char fill = 0;
    if (!digits.empty()) {
        const char c = char(tolower(digits[0]));
        if (c >= '0' && c <= '7')
            fill = '0';
        else if ((c >= '8' && c <= '9') || (c >= 'a' && c <= 'f'))
            fill = 'f';
    }
    // Only copies of fill may go: "ffffffff80000000" shrinks to "80000000", but "123456789" has
    // '1' where '0' is needed, so fill becomes 0, the loop ends and the text is refused.
    while (fill != 0 && digits.size() > 8) {
        if (char(tolower(digits[0])) != fill) fill = 0;
        else digits.erase(0, 1);
    }
    // Dropping leading zeros can bring a sign to the front, as "0+1234567" becomes "+1234567".
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) fill = 0;
    // Fewer than 8 digits never reach the sign bit, so they are read as positive: "ff" is 255, and
    // keeping 'f' would make the sign check below fail it.
    if (digits.size() <= 7 && fill == 'f') fill = '0';
    uint64_t value = 0;
    bool all_used = !digits.empty();
    for (char c : digits) {
        const int h = conv_hex_digit(uint8_t(c));
        if (h < 0) {
            all_used = false;
            break;
        }
        value = value << 4 | uint64_t(h);
    }
    if (fill == 0 || !all_used) {
        // The text as written from its first non-blank (a 0x kept), cut as
        // a value's text is.
        const std::string shown = text.substr(b, DFM_VALUE_TEXT_BYTES);
        err_raise3(DFM_ERR_BAD_ARGUMENT, "hextoint", "1", shown.c_str());
        f->SetResultNull();
        return 1;
    }
    const int32_t v = int32_t(uint32_t(value));
    // The sign must agree with fill: "80000000" gives -2147483648, but "0080000000" claims a
    // positive number with the same low 32 bits and fails, as does "ffffffff7fffffff" the other
    // way round.
    if (value > 0xFFFFFFFFu || (v < 0 && fill == '0') || (v >= 0 && fill == 'f')) {
        f->ConversionFailed();
        return 1;
    }
    set_int(f, v);
    return 1;
}

int conv_inttohex32(dfm_CallFrame *f) {
    char out[16];
    // The cast to unsigned prints negatives in two's complement, zero-padded to exactly 8 digits:
    // 10 gives "0000000a" and -1 gives "ffffffff".
    snprintf(out, sizeof out, "%08x", unsigned(uint32_t(arg(f, 0).word0)));
    return set_bytes(f, out, 8);
}
int conv_inttohex64(dfm_CallFrame *f) {
    char out[24];
    // Same scheme at 64 bits, so -1 gives sixteen f digits.
    snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(val_get_int64(arg(f, 0))));
    return set_bytes(f, out, 16);
}

// Writes the 16 stored bytes in order as lowercase hex. An argument of any other size gives NULL
// without an error.
int conv_uuid_to_string(dfm_CallFrame *f) {
    std::string bytes;
    if (!blt_arg_text(f, 0, &bytes) || bytes.size() != 16) {
        f->SetResultNull();
        return 1;
    }
    const bool hyphens = (blt_option(f, OPTSNAP_UUID_HAS_HYPHENS, 1) & 1) != 0;
    static const char *hex = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < 16; ++i) {
        const uint8_t c = uint8_t(bytes[i]);
        out += hex[c >> 4];
        out += hex[c & 15];
        // Hyphens after bytes 3, 5, 7 and 9 give groups of 8, 4, 4, 4 and 12 digits, 36 characters
        // in all.
        if (hyphens && (i == 3 || i == 5 || i == 7 || i == 9)) out += '-';
    }
    // The hyphen option is read again at run time, so the text can be longer than the result
    // domain: 36 characters against a length of 32 lose the last 4. A length of 0 means no cut.
    uint32_t cap = f->result_domain.length;
    if (cap != 0 && out.size() > cap) out.resize(cap);
    return set_bytes(f, out.data(), out.size());
}

// The length alone picks the format: 36 characters for the hyphenated form, 32 for plain hex.
// Blanks are not trimmed, so a padded value fails by its length.
int conv_string_to_uuid(dfm_CallFrame *f) {
    std::string text;
    uint8_t out[16];
    bool ok = text_arg(f, &text);
    // The parser takes a C string, so the strlen test refuses text with a zero byte inside, which
    // the parser would see as shorter.
    if (ok && text.size() == 36) ok = strlen(text.c_str()) == 36 && conv_parse_uuid_text(text.c_str(), out);
    else if (ok && text.size() == 32) ok = conv_hex_to_bytes(text.data(), out, 32);
    else ok = false;
    if (!ok) {
        f->ConversionFailedTyped();
        return 1;
    }
    return blt_result_bytes(f, out, 16);
}

// ---- factories ----

namespace {

class ConvFactory : public dfe_FactoryBuiltinEval {
public:
    ConvFactory() : dfe_FactoryBuiltinEval(&dfe_BuiltinFunction::Create) {}

protected:
    // The qualified call goes straight to the base class; an unqualified BuildFromArgs would
    // dispatch back to the derived override that called this, without end.
    dfe_Base *Overload(dfe_ExprBuilder *builder, const a_dfe_meta *meta, const pa_Node *parse, dfe_Base *const *args) {
        return dfe_FactoryBuiltinEval::BuildFromArgs(builder, meta, parse, args);
    }
    // Initialises the domain anew with its own type, so the type must be read before the call
    // overwrites d.
    static void set_length(dfe_ExprBuilder *builder, a_dfe_domain &d, int length) {
        const int type = d.domain();
        dfe_domain_init_with_options(&d, builder->Options(), type, length, 0, 0);
    }
};

// The result's length by the argument's width: 16 digits for the 64-bit
// classes, 8 otherwise.
class IntToHexFactory final : public ConvFactory {
public:
    dfe_Base *BuildFromArgs(dfe_ExprBuilder *builder, const a_dfe_meta *meta, const pa_Node *parse,
                            dfe_Base *const *args) override {
        dfe_Base *node = Overload(builder, meta, parse, args);
        // Without a first child there is no width to judge by, so the node keeps the domain it was
        // built with.
        if (node == nullptr || node->ChildCount() < 1 || node->Child(0) == nullptr) return node;
        const int c = node->Child(0)->domain.storage_class();
        set_length(builder, node->domain, c == 7 || c == 8 ? 16 : 8);
        return node;
    }
    void AdjustDomain(a_dfe_domain &domain, dfe_ExprBuilder *builder, const dfe_Overload *, dfv_Row *values) override {
        // With no row values the domain is left as it came.
        if (values == nullptr || values->ColumnCount() < 1) return;
        const int c = val_class_of_domain(values->ColumnDomain(0));
        set_length(builder, domain, c == 7 || c == 8 || c == 9 ? 16 : 8);
    }
};

class FixedLengthFactory final : public ConvFactory {
public:
    // hyphen_option: 36 with option uuid_has_hyphens on, else 32.
    FixedLengthFactory(int n, bool hyphen_option) : length_(n), hyphens_(hyphen_option) {}
    dfe_Base *BuildFromArgs(dfe_ExprBuilder *builder, const a_dfe_meta *meta, const pa_Node *parse,
                            dfe_Base *const *args) override {
        dfe_Base *node = Overload(builder, meta, parse, args);
        if (node != nullptr) set_length(builder, node->domain, Length(builder));
        return node;
    }
    void AdjustDomain(a_dfe_domain &domain, dfe_ExprBuilder *builder, const dfe_Overload *, dfv_Row *) override {
        set_length(builder, domain, Length(builder));
    }

private:
    int Length(dfe_ExprBuilder *builder) const {
        if (!hyphens_) return length_;
        const a_option_snapshot *o = builder->Options();
        // A missing snapshot counts as hyphens on, matching the default of 1 that
        // conv_uuid_to_string passes for the same option.
        return o == nullptr || (optsnap_int_value(o, OPTSNAP_UUID_HAS_HYPHENS) & 1) != 0 ? 36 : 32;
    }
    int length_;
    bool hyphens_;
};

// isdate reads the date order and the nearest century.
class IsDateFactory final : public ConvFactory {
public:
    dfe_Base *BuildFromArgs(dfe_ExprBuilder *builder, const a_dfe_meta *meta, const pa_Node *parse,
                            dfe_Base *const *args) override {
        // The values read are dropped, and the overload is built the same way with or without a
        // snapshot.
        const a_option_snapshot *o = builder->Options();
        if (o != nullptr) {
            (void)optsnap_int_value(o, OPTSNAP_DATE_ORDER);
            (void)optsnap_int_value(o, OPTSNAP_NEAREST_CENTURY);
        }
        return Overload(builder, meta, parse, args);
    }
};

}  // namespace

// This accessor and those below each hand out one static object, built on first call and shared by
// all callers, who must not delete it.
dfe_Factory *blt_factory_is_date() {
    static IsDateFactory f;
    return &f;
}
dfe_Factory *blt_factory_int_to_hex() {
    static IntToHexFactory f;
    return &f;
}
dfe_Factory *blt_factory_uuid_to_str() {
    static FixedLengthFactory f(36, true);
    return &f;
}
// 16 is the byte length of the binary result, not of the 32 or 36 characters read.
dfe_Factory *blt_factory_str_to_uuid() {
    static FixedLengthFactory f(16, false);
    return &f;
}
