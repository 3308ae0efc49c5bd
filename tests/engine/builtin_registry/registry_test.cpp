// The built-in registry by id: its tables agree with the parser's function
// descriptions, registration refuses ids outside the tables, lookups by id
// and name, hidden built-ins, overload rows chosen for a table of calls,
// fold levels, and the support services (command line masking, CPU time).
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "engine/build/dfe_factory.h"
#include "engine/builtins/builtin_properties.h"
#include "engine/builtins/builtin_registry.h"
#include "engine/builtins/builtin_support.h"
#include "engine/builtins/function_registry.h"
#include "engine/expr/dfe_meta.h"
#include "engine/server/command_line.h"
#include "engine/server/switch_tables.h"

namespace {

const uint8_t kAny[8] = {0, 0, 0, 0, 0, 0, 0, 0};

uint32_t min_args(uint32_t w) { return w & 0xFF; }
uint32_t max_args(uint32_t w) { return w >> 8 & 0xFF; }

TEST(BuiltinRegistry, TablesByIdAgreeWithTheFunctionDescriptions) {
    EXPECT_STREQ(blt_builtin_name(0), "abs");
    EXPECT_STREQ(blt_builtin_name(234), "ymd");
    EXPECT_STREQ(blt_builtin_name(235), "script_hash");
    EXPECT_STREQ(blt_builtin_name(236), "LAST_USER_BUILTIN");
    EXPECT_STREQ(blt_builtin_name(251), "xml_wellformed");
    EXPECT_EQ(blt_builtin_name(252), nullptr);
    EXPECT_EQ(blt_builtin_name(-1), nullptr);
    EXPECT_EQ(blt_builtin_property_word(2), 0x89036302u);  // argn: 2 to no limit
    EXPECT_EQ(max_args(blt_builtin_property_word(22)), 99u);
    EXPECT_EQ(blt_builtin_property_word(251) & 0xFFFF, 0u);
    // Every SQL built-in the parser describes has the same flagger word
    // under its id, and the same argument range except where the grammar's
    // own call forms differ (the window forms of the ranking functions,
    // NOW(*), NUMBER(*), the one-argument COALESCE and ISNULL it accepts,
    // FOR XML's single list); its aggregates are aggregates here.
    const std::vector<std::string> grammar_forms = {"coalesce", "cume_dist", "dense_rank", "forxml", "isnull",
                                                    "now",      "number",    "percent_rank", "rank", "today"};
    int described = 0;
    for (int id = 0; id <= BLT_LAST_SQL_BUILTIN; id++) {
        const std::string name = blt_builtin_name(id);
        const blt_FunctionInfo *f = builtin_describe(name.c_str());
        if (f == nullptr) continue;
        ++described;
        // The number the parser writes into a call is the id the builder
        // finds the descriptor by.
        EXPECT_EQ(f->number, id) << name;
        const uint32_t w = blt_builtin_property_word(id);
        EXPECT_EQ(f->flagger_word, blt_get_flagger_word(id)) << name;
        if (f->function_class == 3) {
            EXPECT_NE(w & BLT_PROP_AGGREGATE, 0u) << name;
        }
        bool grammar_form = false;
        for (const std::string &g : grammar_forms) grammar_form = grammar_form || g == name;
        if (grammar_form) continue;
        EXPECT_EQ(f->min_args, min_args(w)) << name;
        EXPECT_EQ(f->max_args, max_args(w)) << name;
    }
    EXPECT_GE(described, 70);
    // Byte 3 bit 3 on every entry but the end marker; hidden ones as listed.
    for (int id = 0; id < BLT_ID_COUNT; id++)
        EXPECT_EQ((blt_builtin_property_word(id) >> 27 & 1) != 0, id != BLT_LAST_USER_BUILTIN) << id;
    std::vector<int> hidden;
    for (int id = 0; id < BLT_ID_COUNT; id++)
        if (blt_builtin_property_word(id) & BLT_PROP_HIDDEN_UNLESS_ENABLED) hidden.push_back(id);
    EXPECT_EQ(hidden, (std::vector<int>{35, 127, 133, 134}));
}

TEST(BuiltinRegistry, RegistrationLookupsAndVisibility) {
    blt_registry_start();
    // After start the expression nodes read the registry's property words.
    EXPECT_EQ(blt_property_word(146) & BLT_PROP_DETERMINISM_MASK, BLT_PROP_NON_DETERMINISTIC);  // rand
    EXPECT_EQ(blt_property_word(0) & BLT_PROP_DETERMINISM_MASK, 0u);

    // avg (8) and ntile (127): stand-ins over the aggregate family's
    // descriptors, which are put back at the end.
    static dfe_SimpleMeta abs_meta("placeholder", 5, kAny, 1, 290, nullptr, 0, 8);
    const a_dfe_meta *kept_avg = blt_find_by_id(8);
    const a_dfe_meta *kept_ntile = blt_find_by_id(127);
    // xml_encode (249): an internal built-in; the XML family's descriptor is
    // put back at the end.
    static dfe_SimpleMeta internal("xml_encode", 25, kAny, 1, 290, nullptr, 0, 249);
    const a_dfe_meta *kept = blt_find_by_id(249);
    static dfe_SimpleMeta ntile("ntile", 5, kAny, 1, 290, nullptr, 0, 127);
    static dfe_SimpleMeta unregistered("dfe_Identity", 0, kAny, 0, DFE_OPCODE_NONE, nullptr, 0, BLT_ID_UNREGISTERED);
    static dfe_SimpleMeta too_big("bad", 0, kAny, 0, 290, nullptr, 0, 252);
    static dfe_SimpleMeta negative("bad", 0, kAny, 0, 290, nullptr, 0, -1);
    const uint32_t before = blt_registered_count();
    EXPECT_TRUE(blt_registerBuiltin(&abs_meta));
    EXPECT_TRUE(blt_registerBuiltin(&internal));
    EXPECT_TRUE(blt_registerBuiltin(&ntile));
    EXPECT_TRUE(blt_registerBuiltin(&unregistered));
#ifdef NDEBUG
    EXPECT_FALSE(blt_registerBuiltin(&too_big));
    EXPECT_FALSE(blt_registerBuiltin(&negative));
#endif
    EXPECT_EQ(blt_registered_count(), before + (kept_avg == nullptr ? 1 : 0) + (kept_ntile == nullptr ? 1 : 0) +
                                          (kept == nullptr ? 1 : 0));
    EXPECT_STREQ(abs_meta.name, "avg");
    for (const char *n : {"AVG", "Avg", "avg"}) EXPECT_EQ(blt_findByName(n), &abs_meta) << n;
    EXPECT_EQ(blt_findByName("xml_encode"), nullptr);
    EXPECT_EQ(blt_findByName("convert_str_to_time"), nullptr);  // registered, internal
    EXPECT_EQ(blt_findByName(nullptr), nullptr);
    EXPECT_EQ(blt_findByName("absx"), nullptr);
    EXPECT_EQ(blt_find_by_id(249), &internal);
    for (int id : {35, 133, 134, 236, 252, 253, -1}) EXPECT_EQ(blt_find_by_id(id), nullptr) << id;
    EXPECT_EQ(blt_get_properties(&unregistered), nullptr);
    ASSERT_NE(blt_get_properties(&internal), nullptr);
    EXPECT_EQ(*blt_get_properties(&internal), blt_builtin_property_word(249));
    // Rows past the descriptor's count are none.
    EXPECT_NE(blt_get_overload(&abs_meta, 0), nullptr);
#ifdef NDEBUG
    EXPECT_EQ(blt_get_overload(&abs_meta, 1), nullptr);
#endif
    // Hidden built-ins stay hidden until the setting reveals them; ids above
    // 235 are never shown.
    EXPECT_EQ(builtin_visible_by_id(8), &abs_meta);
    EXPECT_EQ(builtin_visible_by_id(127), nullptr);
    EXPECT_EQ(builtin_visible_by_id(249), nullptr);
    EXPECT_EQ(builtin_visible_by_id(236), nullptr);
    blt_set_reveal_hidden_builtins(true);
    EXPECT_EQ(builtin_visible_by_id(127), &ntile);
    EXPECT_EQ(builtin_visible_by_id(249), nullptr);
    blt_set_reveal_hidden_builtins(false);
    EXPECT_EQ(builtin_visible_by_id(127), nullptr);
    if (kept != nullptr) blt_registerBuiltin(const_cast<a_dfe_meta *>(kept));
    if (kept_avg != nullptr) blt_registerBuiltin(const_cast<a_dfe_meta *>(kept_avg));
    if (kept_ntile != nullptr) blt_registerBuiltin(const_cast<a_dfe_meta *>(kept_ntile));
}

// A table of calls: descriptor, argument classes, the row chosen, its cast
// classes and the call's fold level.
TEST(BuiltinRegistry, OverloadRowsCastClassesAndFoldLevels) {
    // Rows of a time-part built-in (hours, id 83, which prefers the last
    // loose match) and the same rows under another id (days, 47).
    static const dfe_Overload rows[] = {
        dfe_Overload(nullptr, 5, 290, 1, 0, {18, 22, 22, 22, 18, 0, 0, 0}),
        dfe_Overload(nullptr, 5, 290, 2, 0, {18, 18, 22, 22, 18, 18, 0, 0}),
        dfe_Overload(nullptr, 27, 290, 2, 0, {18, 5, 22, 22, 18, 5, 0, 0}),
        dfe_Overload(nullptr, 5, 290, 1, 0, {16, 22, 22, 22, 16, 0, 0, 0}),
        dfe_Overload(nullptr, 5, 290, 0, DFE_OVERLOAD_VARIABLE_COUNT, {0, 0, 0, 0, 0, 0, 0, 0}),
    };
    static dfe_OverloadedMeta hours("hours", nullptr, 83, true, rows, 5);
    static dfe_OverloadedMeta days("days", nullptr, 47, false, rows, 5);
    // The stand-ins are not entered: the registered families keep their own
    // rows for these ids.
    struct Call {
        const char *name;
        std::vector<int> classes;
        int row;  // expected
    } calls[] = {
        {"hours", {18}, 0},          // strict fit of a timestamp
        {"hours", {18, 5}, 2},       // strict: timestamp, int
        {"hours", {18, 18}, 1},
        {"hours", {0}, 4},           // untyped: the last loose match for hours
        {"days", {0}, 0},            // ... the first for any other built-in
        {"days", {18, 5, 5}, 4},     // three arguments: the any-count row
        {"hours", {}, 4},            // no arguments: every row loosely; last for hours
    };
    for (const Call &c : calls) {
        const a_dfe_meta *m = strcmp(c.name, "hours") == 0 ? static_cast<const a_dfe_meta *>(&hours) : &days;
        int classes[4] = {DFE_CLASS_MISSING, DFE_CLASS_MISSING, DFE_CLASS_MISSING, DFE_CLASS_MISSING};
        for (size_t i = 0; i < c.classes.size(); i++) classes[i] = c.classes[i];
        const dfe_Overload *row = dfe_select_overload(uint32_t(c.classes.size()), m, classes);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row - rows, c.row) << c.name << " " << c.classes.size();
        // Cast classes of the chosen row: entries 4-7 of the row's classes.
        for (int j = 0; j < 4; j++) EXPECT_EQ(row->ArgType(4 + j), rows[c.row].arg_types[4 + j]);
    }
    // No row fits: the fallback scan from the last row takes the first that
    // takes any count or at most the call's, here a row in the middle.
    static const dfe_Overload fallback_rows[] = {
        dfe_Overload(nullptr, 5, 290, 1, 0, {17, 22, 22, 22, 17, 0, 0, 0}),
        dfe_Overload(nullptr, 5, 290, 1, DFE_OVERLOAD_VARIABLE_COUNT, {17, 17, 17, 17, 17, 17, 17, 17}),
        dfe_Overload(nullptr, 5, 290, 3, 0, {17, 17, 17, 22, 17, 17, 17, 0}),
    };
    static dfe_OverloadedMeta fallback("datediff", nullptr, 40, false, fallback_rows, 3);
    int uuids[4] = {15, 15, DFE_CLASS_MISSING, DFE_CLASS_MISSING};
    EXPECT_EQ(dfe_select_overload(2, &fallback, uuids), &fallback_rows[1]);
    // Fold levels from the optimization bits and the request bits.
    static dfe_SimpleMeta abs2("abs", 5, kAny, 1, 290, nullptr, 0, 0);        // 03 C9: OPTIMIZE
    static dfe_SimpleMeta rand_m("rand", 12, kAny, 0, 290, nullptr, 0, 146);  // 27 C8: OPEN
    static dfe_SimpleMeta year_m("year", 5, kAny, 1, 290, nullptr, 0, 232);   // 03 C9
    static dfe_SimpleMeta date_m("date", 26, kAny, 1, 290, nullptr, 0, 38);   // 03 E9: fold at open
    static dfe_SimpleMeta conn_prop("connection_property", 5, kAny, 1, 290, nullptr, 0, 26);
    static dfe_SimpleMeta getdate_m("getdate", 27, kAny, 0, 290, nullptr, 0, 76);
    static dfe_SimpleMeta ns("ns", 5, kAny, 1, 290, nullptr, 0, BLT_ID_UNREGISTERED);
    struct Fold {
        const a_dfe_meta *meta;
        uint32_t op, request;
        int level;
    } folds[] = {
        {&abs2, 290, 0, BLT_FOLD_NOW},
        {&abs2, 100, BLT_FOLD_FORCE, BLT_FOLD_NO},  // only calls fold
        {&rand_m, 290, 0, BLT_FOLD_NO},
        {&rand_m, 290, BLT_FOLD_FORCE, BLT_FOLD_NOW},
        {&rand_m, 291, BLT_FOLD_OPENING, BLT_FOLD_NOW},
        {&rand_m, 290, BLT_FOLD_OPEN_ALLOWED, BLT_FOLD_NO},  // no fold_at_open
        {&date_m, 290, 0, BLT_FOLD_NOW},
        {&year_m, 290, BLT_FOLD_REUSED, BLT_FOLD_NOW},
        {&conn_prop, 290, 0, BLT_FOLD_NOW},             // 1B 0C: if not reusable
        {&conn_prop, 290, BLT_FOLD_REUSED, BLT_FOLD_NO},
        {&conn_prop, 290, BLT_FOLD_REUSED | BLT_FOLD_OPEN_ALLOWED, BLT_FOLD_NO},
        {&date_m, 290, BLT_FOLD_REUSED, BLT_FOLD_NOW},
        {&getdate_m, 290, BLT_FOLD_OPEN_ALLOWED, BLT_FOLD_AT_OPEN},  // 23 E9: open, fold at open
        {&getdate_m, 290, 0, BLT_FOLD_NO},
        {&ns, 290, 0, BLT_FOLD_NO},                     // no property word: OPEN
        {&ns, 290, BLT_FOLD_OPENING, BLT_FOLD_NOW},
    };
    for (const Fold &f : folds) EXPECT_EQ(blt_fold_level(f.meta, f.op, f.request), f.level) << f.meta->name << " " << f.request;
    // OPTIMIZATION_IF_NOT_REUSABLE and fold at open: a word with byte 2
    // optimization 1 and byte 3 bit 5 (none in the table has both; the rule
    // is read from the bits).
    int with_fold_at_open = 0;
    for (int id = 0; id < BLT_ID_COUNT; id++) with_fold_at_open += (blt_builtin_property_word(id) & BLT_PROP_FOLD_AT_OPEN) != 0;
    EXPECT_GT(with_fold_at_open, 20);
}

TEST(BuiltinSupport, CommandLineMasksKeysAndPasswords) {
    struct Case {
        std::vector<const char *> args;
        const char *text;
    } cases[] = {
        {{"orvsrv", "-n", "srv1", "db.db"}, "-n srv1 db.db "},
        {{"orvsrv", "-ek", "secret", "db.db"}, "-ek **** db.db "},
        {{"orvsrv", "-eksecret", "db.db"}, "-ek **** db.db "},
        {{"orvsrv", "-sk", "k1", "-su", "pw", "-c", "8M"}, "-sk **** -su **** -c 8M "},
        {{"orvsrv", "-supassword"}, "-su **** "},
        {{"orvsrv", "-ek"}, "-ek **** "},
    };
    for (const Case &c : cases) {
        std::vector<char *> argv;
        for (const char *a : c.args) argv.push_back(const_cast<char *>(a));
        srv_keep_command_line(int(argv.size()), argv.data());
        char text[256];
        server_command_line_text(text, sizeof text);
        EXPECT_STREQ(text, c.text);
        for (const char *a : c.args) {
            if (strcmp(a, "secret") == 0 || strcmp(a, "pw") == 0 || strcmp(a, "k1") == 0) {
                EXPECT_EQ(strstr(text, a), nullptr);
            }
        }
    }
    // Cut to the buffer, terminated.
    const char *args[] = {"orvsrv", "-n", "averyveryverylongname"};
    srv_keep_command_line(3, const_cast<char **>(args));
    char small[8];
    server_command_line_text(small, sizeof small);
    EXPECT_STREQ(small, "-n aver");
    srv_keep_command_line(0, nullptr);
}

// Every switch of the server's and the databases' switch tables whose value
// is a key or a password shows masked, its value attached or following;
// every other switch shows as given.
TEST(BuiltinSupport, EverySecretSwitchOfTheTablesIsMasked) {
    std::vector<std::string> secret;
    for (const switch_row *table : {srv_server_switches, srv_database_switches}) {
        for (const switch_row *r = table; r->name != nullptr; ++r) {
            SCOPED_TRACE(r->name);
            const std::string sw = std::string("-") + r->name;
            const std::string attached = sw + "v4lue";
            std::vector<const char *> argv = {"orvsrv", sw.c_str(), "v4lue", attached.c_str(), "db.db"};
            srv_keep_command_line(int(argv.size()), const_cast<char **>(argv.data()));
            char text[256];
            server_command_line_text(text, sizeof text);
            if (r->spare & SWITCH_ROW_SECRET) {
                secret.push_back(r->name);
                EXPECT_EQ(std::string(text), sw + " **** " + sw + " **** db.db ");
                EXPECT_EQ(strstr(text, "v4lue"), nullptr);
            } else {
                EXPECT_EQ(std::string(text), sw + " v4lue " + attached + " db.db ");
            }
        }
    }
    srv_keep_command_line(0, nullptr);
    // The password of the DBA's first login, the links' encryption (a TLS
    // certificate's password) and the mirroring parameters (authentication).
    EXPECT_EQ(secret, (std::vector<std::string>{"xa", "dp", "ec", "xp"}));
}

TEST(BuiltinSupport, CpuTimeText) {
    volatile double x = 0;
    for (int i = 0; i < 2000000; i++) x = x + i * 0.5;
    char text[32];
    cpu_time_text(2, text, sizeof text);
    ASSERT_NE(text[0], ' ');
    const char *dot = strchr(text, '.');
    ASSERT_NE(dot, nullptr);
    EXPECT_EQ(strlen(dot + 1), 6u);
    const double shown = strtod(text, nullptr);
    EXPECT_GE(shown, 0.0);
    EXPECT_LE(shown, cpu_time_seconds(2) + 1e-6);
    EXPECT_LE(cpu_time_seconds(0), cpu_time_seconds(2) + 1e-9);
}

}  // namespace
