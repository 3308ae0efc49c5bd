// The text holder, the property built-ins' argument helpers, CPU time, the
// command line text and the database identity (see builtin_support.h).
#include "engine/builtins/builtin_support.h"

#include <stdio.h>
#include <sys/times.h>
#include <unistd.h>

#include "engine/build/dfe_build_heap.h"
#include "engine/build/dfe_builder.h"
#include "engine/build/dfe_factory.h"
#include "engine/builtins/builtin_registry.h"
#include "engine/expr/dfe_base.h"
#include "engine/expr/dfe_domain.h"
#include "engine/expr/dfe_meta.h"
#include "engine/request/connection.h"
#include "engine/request/request_context.h"
#include "engine/server/command_line.h"
#include "engine/server/database.h"
#include "engine/server/server_object.h"
#include "engine/values/dbstr_ops.h"
#include "engine/values/value.h"
#include "engine/values/value_string.h"
#include "utils/streams/txt_buffer.h"

// Serves built-in functions with shared helpers: string holders become C text or values, arguments
// are steered towards numbers, and process, command line and database facts are written as text.
// Argument conversion exists in two forms, one wrapping expression nodes and one rewriting a
// domain array from the built-in's overload row. The text writers fill a buffer owned by the
// caller and leave it untouched when its size is 0.
enum : int { kVarcharType = 15, kNstringClass = 13 };

const char *text_holder_chars(a_text_holder *holder) {
    if (holder == nullptr || holder->string == nullptr) return nullptr;
    const char *whole = holder->string->c_str_min(holder->string->length);
    if (whole != nullptr) return whole;
    // Reached when the string gives no whole text directly. The call gets the address of the
    // holder's pointer, so it can change which string the holder refers to.
    return dbstr_get_contiguous_cstr(&holder->string, 0);
}

void text_holder_to_value(const a_text_holder *holder, a_value &v) {
    if (holder == nullptr || holder->string == nullptr) {
        val_release_to_null(v);
        return;
    }
    val_set_string_ref(v, holder->string, kVarcharType);
}

namespace {
bool numeric_class(const a_dfe_domain &d) { return d.class_desc().numeric != 0; }
}  // namespace

// A null or already numeric argument comes back as the same node; any other becomes the sole
// argument of a new builtin_id call.
dfe_Base *builtin_arg_as_number(dfe_ExprBuilder *builder, dfe_Base *arg, int builtin_id) {
    if (arg == nullptr) return nullptr;
    if (numeric_class(arg->domain)) return arg;
    return builder->BuildBuiltin2(arg, nullptr, nullptr, nullptr, builtin_id, nullptr);
}

int builtin_arg_domain_from_row(dfe_ExprBuilder *builder, a_dfe_domain *domains, uint32_t *count, uint32_t index,
                                int builtin_id) {
    const a_dfe_meta *meta = blt_find_by_id(builtin_id);
    if (meta == nullptr) return 0;
    const bool present = index < *count;
    if (present && numeric_class(domains[index])) return 1;
    // The array must have room at index: with a count of 1 and index 2, the count becomes 3.
    if (!present) *count = index + 1;
    const dfe_Overload *row = dfe_select_overload_for_domains(present ? 1 : 0, meta, &domains[index]);
    // Without a matching row the answer is still 1 and the domain stays as it was, though the
    // count may have grown; 0 means only that the id has no descriptor.
    if (row == nullptr) return 1;
    const a_option_snapshot *options = builder != nullptr ? dfe_heap_options(builder->Heap()) : nullptr;
    const int type = row->result_type;
    const int char_length = dtype_class_of(type) == kNstringClass ? 1 : 0;
    dfe_domain_init_with_options(&domains[index], options, type, -1, -1, char_length);
    return 1;
}

double cpu_time_seconds(int kind) {
    struct tms t;
    if (times(&t) == clock_t(-1)) return 0.0;
    const long ticks = sysconf(_SC_CLK_TCK);
    if (ticks <= 0) return 0.0;
    const double user = double(t.tms_utime), system = double(t.tms_stime);
    // Any kind other than 0 or 1 gives the sum: 150 user and 50 system ticks at 100 per second
    // yield 2.0.
    const double v = kind == 0 ? user : kind == 1 ? system : user + system;
    return v / double(ticks);
}

char *cpu_time_text(int kind, char *buffer, size_t size) {
    if (size == 0) return buffer;
    char text[64];
    snprintf(text, sizeof text, "%12.6lf", cpu_time_seconds(kind));
    // The width of 12 pads short numbers on the left, so 2.0 prints as four spaces and "2.000000";
    // the padding is skipped.
    const char *p = text;
    while (*p == ' ') ++p;
    txt_copy(buffer, size, p, nullptr, nullptr);
    return buffer;
}

void server_command_line_text(char *buffer, size_t size) {
    if (size == 0) return;
    buffer[0] = '\0';
    char *const *argv = nullptr;
    const int argc = srv_command_line(&argv);
    for (int i = 1; i < argc; ++i) {
        // An answer of 1 also uses up the following argument, so the loop steps over it.
        if (switch_text_masked(buffer, size, argv[i]) == 1) ++i;
        txt_append(buffer, size, " ", nullptr, nullptr);
    }
}

void db_identity_text_copy(char *buffer, size_t size) {
    if (size == 0) return;
    buffer[0] = '\0';
    Connection *c = conn_current();
    Database *db = c != nullptr ? c->current_database : nullptr;
    if (db == nullptr) return;
    const Server *server = srv_current();
    // Without a server its field stays empty but keeps its colons, as in "4120:sales::0".
    snprintf(buffer, size, "%d:%s:%s:%d", int(getpid()), db->Name(), server != nullptr ? server->name.c_str() : "",
             int(db->Number()));
}
