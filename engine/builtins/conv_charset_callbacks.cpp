// The string and nstring step rows' routines: CHAR text into the NCHAR
// character set and back (see conv_type_callbacks.h).
//
// The bytes go through a converter holder for the pair (the database's
// CHAR set, its NCHAR set), in pieces, keeping the worst result. The
// connection's setting for failed conversions then judges that result as
// host text is judged (an error, a warning or nothing); a result the check
// refuses, a pair no converter serves, or a failure of the converter
// itself gives NULL. A character the target set lacks is substituted by
// the converter (and reported by the check). Without a character set on
// either side the bytes are taken as they are. The converted text is then
// cut to the result's length as a string cast cuts it: NCHAR in
// characters, CHAR in characters for a character-length result, else in
// bytes at a whole character, a non-blank cut part raising 483 under
// string_rtruncation; long results are not cut.
#include <string.h>

#include <string>

#include "engine/build/option_snapshot.h"
#include "engine/builtins/builtin_value_io.h"
#include "engine/builtins/conv_type_callbacks.h"
#include "engine/expr/dfe_base.h"
#include "engine/expr/dfe_builtin.h"
#include "engine/expr/dtype.h"
#include "engine/machine/dfm_call_frame.h"
#include "engine/machine/dfm_string_shape.h"
#include "engine/request/conn_charset.h"
#include "engine/request/connection.h"
#include "engine/values/value.h"
#include "engine/values/value_string.h"
#include "utils/etc/collation.h"
#include "utils/locale/charset_context.h"
#include "utils/locale/converters.h"

namespace {

enum : int { kCharClass = 12, kNcharClass = 13 };

bool rtruncation_checked(dfm_CallFrame *f) {
    if (f->owner != nullptr && f->owner->GetKind() == DFE_KIND_Cast)
        return (f->owner->flags & DFE_CAST_RTRUNCATION) != 0;
    return (blt_option(f, OPTSNAP_STRING_RTRUNCATION, 0) & 1) != 0;
}

// The string's bytes from `source` into `target`; false when no converter
// serves the pair, the converter failed, or the connection's check refused
// the result.
bool convert(dfm_CallFrame *f, a_string *s, const CharsetDef *target, const CharsetDef *source, std::string *out) {
    CSConverter holder;
    if (holder.Init(&cs_context(), target, source) == 0 || holder.converter() == nullptr) return false;
    CharsetConverterBase *conv = holder.converter();
    conv->Reset();
    ConvertScratch scratch;
    uint8_t in_piece[4096], out_piece[16384];
    int worst = kConvDone;
    DbStringReader reader(s);
    size_t carried = 0;
    uint64_t copied = 0;
    for (;;) {
        const unsigned got = reader.get()->Read(in_piece + carried, unsigned(sizeof in_piece - carried));
        if (conv_copy_cancelled(&copied, got)) {
            holder.Close();
            return false;
        }
        const size_t have = carried + got;
        const bool last = got == 0;
        const uint8_t *in = in_piece;
        for (;;) {
            uint8_t *o = out_piece;
            const int r = conv->Convert(&scratch, &o, out_piece + sizeof out_piece, &in, in_piece + have, last);
            out->append(reinterpret_cast<const char *>(out_piece), size_t(o - out_piece));
            if (r != kConvOutputFull) {
                if (r > worst) worst = r;
                break;
            }
        }
        if (worst >= kConvFailed) break;
        carried = size_t(in_piece + have - in);
        if (carried != 0) memmove(in_piece, in, carried);
        if (last) break;
    }
    Connection *c = blt_current_connection(f);
    bool ok = worst < kConvFailed && conv->valid != 0;
    if (c != nullptr && c->charset != nullptr) ok = conn_check_charset_conversion(c->charset, worst, &holder) && ok;
    holder.Close();
    return ok;
}

int convert_class(dfm_CallFrame *f, int from_class, int to_class) {
    a_string *s = blt_arg_string(f, 0);
    if (s == nullptr) return blt_result_null(f);
    const CharsetDef *source = dtype_charset_info(dtype_class(from_class));
    const CharsetDef *target = dtype_charset_info(dtype_class(to_class));
    const void *heap = blt_heap(f);
    a_string *converted;
    if (source == nullptr || target == nullptr || source == target) {
        converted = dbstr_ref(s);
    } else {
        std::string bytes;
        if (!convert(f, s, target, source, &bytes)) return blt_result_null(f);
        converted =
            dbstr_new_temp_from_bytes(reinterpret_cast<const uint8_t *>(bytes.data()), uint32_t(bytes.size()), heap);
        if (converted == nullptr) return blt_result_null(f);
    }
    const a_dfe_domain &d = f->result_domain;
    a_string *result = converted;
    if (!dtype_is_long(d.domain()) && d.length != 0) {
        const int unit = to_class == kNcharClass || d.char_length == 1 ? 1 : 0;
        result = dfm_fitString(blt_current_connection(f), converted, d.length, unit, heap, rtruncation_checked(f),
                               to_class == kCharClass, to_class == kNcharClass);
        dbstr_release(converted);
    }
    if (result == nullptr) return blt_result_null(f);
    val_release(f->result);
    val_init(f->result);
    val_set_string(f->result, result, d.domain());
    f->result.null = 0;
    return 0;
}

}  // namespace

int conv_string_to_nstring(dfm_CallFrame *f) { return convert_class(f, kCharClass, kNcharClass); }
int conv_nstring_to_string(dfm_CallFrame *f) { return convert_class(f, kNcharClass, kCharClass); }
