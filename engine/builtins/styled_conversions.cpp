// CONVERT of dates and times with a style: the callbacks of
// convert_time_to_str and convert_str_to_time and their factories. The
// style pictures are engine/values' table (convert_styles.txt).
#include "engine/builtins/styled_conversions.h"

#include <string.h>

#include <string>

#include "engine/build/dfe_builder.h"
#include "engine/build/dfe_factory.h"
#include "engine/build/option_snapshot.h"
#include "engine/builtins/builtin_value_io.h"
#include "engine/expr/dfe_base.h"
#include "engine/expr/dfe_builtin.h"
#include "engine/expr/dfe_domain.h"
#include "engine/expr/dtype.h"
#include "engine/machine/dfm_call_frame.h"
#include "engine/request/connection.h"
#include "engine/request/request_context.h"
#include "engine/request/request_error.h"
#include "engine/values/datetime_text.h"
#include "engine/values/row.h"
#include "engine/values/value.h"
#include "engine/values/value_convert.h"
#include "engine/values/value_string.h"

namespace {

// Turns dates, times and timestamps into text and text into timestamps by a style number, and
// sizes the text result while the expression is built. conv_style_picture is the shared centre:
// format_styled writes by its picture at run time and SetLength measures the same picture at build
// time, so a change in how it chooses moves both. The formatting callbacks differ just in the
// storage class they hand to format_styled, while conv_text_to_timestamp_styled parses, truncates
// and stores in that order. A callback returns 1 once its result is set and 0 after a failure.
// Options come from a snapshot that may be null, date names from the current connection.
enum : int { kEntryNoText = 164, kDefaultStyle = 9, kFreeFormStyle = -1, kFormatRoom = 254 };

// The option table's defaults, for a build or call without a snapshot.
const char *const kDefaultDatePicture = "YYYY-MM-DD";
const char *const kDefaultTimePicture = "HH:NN:SS.SSS";
const char *const kDefaultTimestampPicture = "YYYY-MM-DD HH:NN:SS.SSS";

const a_option_snapshot *options_of(dfm_CallFrame *f) {
    return f->eval_context != nullptr ? f->eval_context->options : nullptr;
}

// The connection's date names, English without a connection or names.
const a_date_names *current_names(a_date_names *scratch) {
    Connection *c = conn_current();
    // An empty set of names is passed over because conv_format_datetime reads tables[0] without
    // checking the count.
    if (c != nullptr && c->date_names != nullptr && c->date_names->count > 0) return c->date_names;
    const a_date_name_table *english = dt_english_names();
    // The base setup comes first and the English table is set after it. The returned pointer is
    // then scratch itself, so the caller's variable must live as long as the names are in use.
    dt_names_with_english(scratch, nullptr);
    dt_names_set_tables(scratch, &english, 1);
    return scratch;
}

// Bytes a character of the result's character set may take (1 for a
// single-byte set).
int result_char_bytes(const a_dfe_domain &d) {
    const int per = d.type != nullptr ? dtype_max_char_bytes(d.class_desc()) : 1;
    // A reported width of 0 or less also counts as 1, so callers can multiply and divide by the
    // answer.
    return per > 1 ? per : 1;
}

// The date, time or timestamp argument as parts: a date from its minute
// number, a time or timestamp with its microseconds.
void parts_of_argument(dfm_CallFrame *f, int storage_class, a_datetime_parts *parts) {
    const a_value &v = *f->GetArg(0);
    a_timestamp ts;
    // A time is taken from its two words as they stand, without the date that val_get_timestamp
    // would bring in.
    if (storage_class == CONV_CLASS_TIME)
        ts = a_timestamp{uint32_t(v.word0), v.word1};
    else
        ts = val_get_timestamp(v);
    // A picture with time fields then shows no stray microseconds for a plain date.
    if (storage_class == CONV_CLASS_DATE) ts.micros = 0;
    dt_timestamp_to_parts(ts, parts);
}

// Bytes of the text kept under a cap of n: n characters when counting
// characters, else the whole characters within n bytes.
uint32_t cut_length(a_string *text, uint32_t n, bool count_chars, const UTCollationImplementationBase *collation) {
    if (count_chars) return text->byte_length_of_chars(collation, n);
    // Binary search for the largest character count whose bytes fit in n. For n = 5 and a long
    // text of 2-byte characters: mid 3 takes 6 bytes, so hi = 2; mid 1 takes 2, so lo = 1; mid 2
    // takes 4, so lo = 2, and the answer is 4 bytes. Rounding mid up makes lo advance when hi is
    // lo + 1; rounding down would loop forever.
    uint32_t lo = 0, hi = n;
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo + 1) / 2;
        if (text->byte_length_of_chars(collation, mid) <= n) lo = mid;
        else hi = mid - 1;
    }
    return text->byte_length_of_chars(collation, lo);
}

// Formats into a stack buffer first, then makes a temporary string from it and shortens that to
// the result domain's length. The buffer stays intact throughout, so the shortened string is made
// from the same bytes.
int format_styled(dfm_CallFrame *f, int storage_class) {
    const int style = int(val_get_int64(*f->GetArg(1)));
    size_t picture_length = 0;
    const char *picture = conv_style_picture(storage_class, style, options_of(f), &picture_length);
    const int per = result_char_bytes(f->result_domain);
    // Room is one full-width character for each picture character: 23 characters at 4 bytes give
    // 92 bytes, while 100 at 4 give 400 and are held to 254, the room in out before its spare
    // byte.
    size_t size = picture_length * size_t(per);
    if (size > kFormatRoom) size = kFormatRoom;
    // An option's picture comes with a length, so it is copied here to give the formatter and the
    // error text a terminated string.
    std::string pic(picture, picture_length);
    char out[kFormatRoom + 1];
    a_datetime_parts parts;
    parts_of_argument(f, storage_class, &parts);
    size_t n = conv_format_datetime(parts, pic.c_str(), out, size);
    if (n > size) n = size;
    const uint32_t cap = f->result_domain.length;
    const void *heap = blt_heap(f);
    a_string *s = dbstr_new_temp_from_bytes(reinterpret_cast<const uint8_t *>(out), uint32_t(n), heap);
    // A domain length of 0 means no cap. The string is made before the cut because cut_length
    // measures characters through it; for a single-byte set the smaller of n and cap is enough.
    if (s != nullptr && cap != 0 && n > 0) {
        uint32_t keep = n > cap ? cap : uint32_t(n);
        if (per > 1) {
            // A nonzero char_length makes cap a number of characters; otherwise cap is bytes and
            // the cut falls back to a character boundary.
            const bool count_chars = f->result_domain.char_length != 0;
            keep = cut_length(s, cap, count_chars, dtype_collation(f->result_domain.class_desc()));
        }
        if (keep < n) {
            dbstr_release(s);
            s = dbstr_new_temp_from_bytes(reinterpret_cast<const uint8_t *>(out), keep, heap);
        }
    }
    // Reached when either the first string or its shortened replacement could not be made. The
    // error carries the picture, and the result is null.
    if (s == nullptr) {
        err_raise(kEntryNoText, pic.c_str());
        f->SetResultNull();
        return 0;
    }
    val_set_string(f->result, s, f->result_domain.domain());
    f->result.null = 0;
    return 1;
}

}  // namespace

// Chooses in a fixed order: the style's own picture, the option's string, then the built-in
// default. length is written on each path. The text is not copied, so an option's picture must not
// be used after its snapshot is gone.
const char *conv_style_picture(int storage_class, int style, const a_option_snapshot *options, size_t *length) {
    const char *picture =
        storage_class == CONV_CLASS_TIME ? dt_style_time_picture(style) : dt_style_picture(style);
    if (picture != nullptr) {
        *length = strlen(picture);
        return picture;
    }
    const int entry = storage_class == CONV_CLASS_TIME   ? OPTSNAP_TIME_FORMAT
                      : storage_class == CONV_CLASS_DATE ? OPTSNAP_DATE_FORMAT
                                                         : OPTSNAP_TIMESTAMP_FORMAT;
    // The option's length sits above the lowest bit of length_word, so a word of 20 or 21 gives 10
    // characters.
    const a_option_string *v = options != nullptr ? optsnap_string_value(options, entry) : nullptr;
    if (v != nullptr) {
        *length = size_t(v->length_word >> 1);
        return v->text;
    }
    picture = storage_class == CONV_CLASS_TIME   ? kDefaultTimePicture
              : storage_class == CONV_CLASS_DATE ? kDefaultDatePicture
                                                 : kDefaultTimestampPicture;
    *length = strlen(picture);
    return picture;
}

size_t conv_format_datetime(const a_datetime_parts &parts, const char *picture, char *out, size_t capacity) {
    a_date_names scratch;
    const a_date_names *names = current_names(&scratch);
    // Month and day names are taken from the first table alone, even if the connection has
    // several.
    return parts.format(out, capacity, picture, names->tables[0], names->collation);
}

void conv_truncate_timestamp(a_timestamp *ts, uint32_t increment) {
    // An increment of 0 would divide by zero below, and 1 would change nothing.
    if (increment <= 1) return;
    // With 12,345,678 microseconds, an increment of 5,000,000 gives 10,000,000. Below a million
    // the seconds are set aside first: 700,000 leaves the fraction 345,678 with nothing to keep,
    // so the result is 12,000,000 and not 11,900,000.
    if (increment >= 1000000) {
        ts->micros -= ts->micros % increment;
        return;
    }
    const uint32_t fraction = ts->micros % 1000000;
    ts->micros -= fraction % increment;
}

int conv_date_to_text_styled(dfm_CallFrame *f) { return format_styled(f, CONV_CLASS_DATE); }
int conv_time_to_text_styled(dfm_CallFrame *f) { return format_styled(f, CONV_CLASS_TIME); }
int conv_timestamp_to_text_styled(dfm_CallFrame *f) { return format_styled(f, CONV_CLASS_TIMESTAMP); }

int conv_text_to_timestamp_styled(dfm_CallFrame *f) {
    std::string text;
    if (!blt_arg_text(f, 0, &text)) {
        f->ConversionFailedTyped();
        return 0;
    }
    // The parsers read NUL-terminated text: a zero byte inside ends it, and
    // text past it cannot be read as a date.
    const bool has_zero = text.find('\0') != std::string::npos;
    const int style = int(val_get_int64(*f->GetArg(1)));
    const a_option_snapshot *o = options_of(f);
    // Without a snapshot the nearest century is 50 and, further down, the date order is month,
    // day, year.
    const int century = int(o != nullptr ? optsnap_int_value(o, OPTSNAP_NEAREST_CENTURY) : 50);
    a_date_names scratch;
    const a_date_names *names = current_names(&scratch);
    a_datetime_parts parts;
    memset(&parts, 0, sizeof parts);
    bool ok = !has_zero;
    if (ok && style == kFreeFormStyle) {
        int order = o != nullptr ? int(optsnap_int_value(o, OPTSNAP_DATE_ORDER)) : int(DT_ORDER_MDY);
        // A stored order outside the known range falls back to month, day, year instead of
        // reaching the parser.
        if (order < DT_ORDER_YMD || order > DT_ORDER_DMY) order = DT_ORDER_MDY;
        ok = dt_parse_text(text.c_str(), &parts, order, names->collation, century, names);
    } else if (ok) {
        const char *picture = dt_style_picture(style);
        // Declared outside the inner block because picture points into it until the parse is done.
        std::string option_picture;
        if (picture == nullptr) {
            size_t n = 0;
            const char *p = conv_style_picture(CONV_CLASS_TIMESTAMP, style, o, &n);
            option_picture.assign(p, n);
            picture = option_picture.c_str();
        }
        ok = dt_parse_by_picture(text.c_str(), &parts, picture, names->collation, century, names);
    }
    // A zero byte, a failed free-form parse and a failed picture parse all end here, before parts
    // is turned into a timestamp.
    if (!ok) {
        f->ConversionFailedTyped();
        return 0;
    }
    a_timestamp ts;
    parts.to_timestamp(&ts);
    if (o != nullptr && (optsnap_int_value(o, OPTSNAP_TRUNCATE_TIMESTAMP_VALUES) & 1) != 0) {
        uint32_t increment = optsnap_int_value(o, OPTSNAP_DEFAULT_TIMESTAMP_INCREMENT);
        // The cap means a larger increment still just drops the fraction of the second: 5,000,000
        // is treated as 1,000,000.
        if (increment > 1000000) increment = 1000000;
        conv_truncate_timestamp(&ts, increment);
    }
    val_set_datetime(f->result, ts.minutes, ts.micros, f->result_domain.domain());
    return 1;
}

// ---- factories ----

namespace {

enum : int { kLongestShort = 32767 };

class StyledFactory : public dfe_FactoryBuiltinEval {
public:
    StyledFactory() : dfe_FactoryBuiltinEval(&dfe_BuiltinFunction::Create) {}
};

// The result's length from the picture the style chooses: the picture's
// characters, in bytes of the result's character set when it is
// multi-byte, within the longest short string.
class ConvertTimeToStrFactory final : public StyledFactory {
public:
    dfe_Base *BuildFromArgs(dfe_ExprBuilder *builder, const a_dfe_meta *meta, const pa_Node *parse,
                            dfe_Base *const *args) override {
        dfe_Base *node = dfe_FactoryBuiltinEval::BuildFromArgs(builder, meta, parse, args);
        // A node with fewer than two children, or without the first, keeps the length the base
        // class gave it.
        if (node == nullptr || node->ChildCount() < 2 || node->Child(0) == nullptr) return node;
        // Style 9 sizes the result when the style is null or not known until run time.
        // format_styled cuts its text to the result domain's length whatever style it then gets.
        int style = kDefaultStyle;
        // The argument as written: its conversion to int may be a node of
        // its own when the heap does not fold.
        dfe_Base *s = args[1] != nullptr && args[1]->IsConstant() ? args[1] : node->Child(1);
        if (s != nullptr && s->IsConstant()) {
            a_value v;
            // The value is initialised before and released after the read, whether or not a
            // constant was obtained.
            val_init(v);
            if (s->GetConstantValue(v) && !v.null) style = int(val_get_int64(v));
            val_release(v);
        }
        SetLength(builder, node->domain, node->Child(0)->domain.storage_class(), style);
        return node;
    }
    // Does the same sizing from a row of values in place of nodes: column 1 gives the style and
    // the domain of column 0 gives the storage class.
    void AdjustDomain(a_dfe_domain &domain, dfe_ExprBuilder *builder, const dfe_Overload *, dfv_Row *values) override {
        if (values == nullptr || values->ColumnCount() < 2) return;
        const int style = values->IsNull(1) ? kDefaultStyle : int(int32_t(values->GetInt32(1)));
        SetLength(builder, domain, val_class_of_domain(values->ColumnDomain(0)), style);
    }

private:
    // Asks for the picture just for its length; the text is dropped.
    static void SetLength(dfe_ExprBuilder *builder, a_dfe_domain &d, int storage_class, int style) {
        size_t n = 0;
        (void)conv_style_picture(storage_class, style, builder->Options(), &n);
        const int per = result_char_bytes(d);
        if (per > 1) {
            n *= size_t(per);
            if (n > kLongestShort) n = kLongestShort;
            // Both the byte count and its product with per stay within 32767. A picture of 10000
            // characters at 4 bytes gives 40000, is held to 32767, and then becomes 32767 / 4 =
            // 8191.
            if (n * size_t(per) > kLongestShort) n = kLongestShort / size_t(per);
        }
        if (n > kLongestShort) n = kLongestShort;
        // The domain number is saved before d is initialised anew.
        const int type = d.domain();
        dfe_domain_init_with_options(&d, builder->Options(), type, int(n), 0, d.char_length);
    }
};

// Reading text as a timestamp depends on the date order, the nearest
// century, the timestamp picture and the truncation options.
class ConvertStrToTimeFactory final : public StyledFactory {
public:
    dfe_Base *BuildFromArgs(dfe_ExprBuilder *builder, const a_dfe_meta *meta, const pa_Node *parse,
                            dfe_Base *const *args) override {
        // The values are thrown away: the reads are made so that the snapshot marks these options
        // as used by the build. Keep the list in step with the options
        // conv_text_to_timestamp_styled reads.
        const a_option_snapshot *o = builder->Options();
        if (o != nullptr) {
            (void)optsnap_int_value(o, OPTSNAP_DATE_ORDER);
            (void)optsnap_int_value(o, OPTSNAP_NEAREST_CENTURY);
            (void)optsnap_string_value(o, OPTSNAP_TIMESTAMP_FORMAT);
            (void)optsnap_int_value(o, OPTSNAP_TRUNCATE_TIMESTAMP_VALUES);
            (void)optsnap_int_value(o, OPTSNAP_DEFAULT_TIMESTAMP_INCREMENT);
        }
        return dfe_FactoryBuiltinEval::BuildFromArgs(builder, meta, parse, args);
    }
};

}  // namespace

dfe_Factory *blt_factory_convert_time_to_str() {
    // One shared instance, made on the first call; the caller must not delete it.
    static ConvertTimeToStrFactory f;
    return &f;
}
dfe_Factory *blt_factory_convert_str_to_time() {
    // Shared and kept for the life of the program, like the other factory.
    static ConvertStrToTimeFactory f;
    return &f;
}
