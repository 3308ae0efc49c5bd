// BACKUP and RESTORE parameters from parsed statements: a table of texts
// with the parameters they give or the refusal they meet ("backup option"
// / "restore option" syntax errors), MAX BLOCK in pages, the checks of the
// disabled-features mask and of authority (-121), and WAIT options refused
// while the connection holds changes.
#include <gtest/gtest.h>

#include <string.h>
#include <strings.h>

#include <map>
#include <string>
#include <vector>

#include "engine/log/backup_handlers.h"
#include "engine/log/backup_statement.h"
#include "engine/parser/parser.h"
#include "engine/parser/utility_builders.h"
#include "engine/request/connection.h"
#include "engine/request/request_context.h"
#include "engine/request/statement_front.h"
#include "engine/server/server_object.h"
#include "utils/locale/charset_context.h"
#include "utils/locale/charset_tables.h"
#include "engine/values/user_def.h"
#include "utils/messages/err_table.h"

namespace {

// One connection with its current request, made new for each case so that an error left by one
// statement cannot be taken for the next one's. An internal connection passes the authority checks
// without a user, which lets the option tests run with no user database; a plain one has to prove
// its rights.
struct OnConnection {
    Connection conn;
    a_request req;
    RequestScope *scope;
    explicit OnConnection(bool internal) {
        if (internal) conn.log_flags |= CONN_LOG_INTERNAL;
        req.connection = &conn;
        // Created in the body and not as a plain member, because the request must already point to
        // its connection when the scope begins. The destructor's body ends the scope while the
        // request and the connection still exist.
        scope = new RequestScope(&req);
    }
    ~OnConnection() { delete scope; }
    // A text that does not parse is reported as a test failure and returned as null, so callers
    // check for null before they go on. The caller frees the result with ps_parse_free.
    a_parsed_statement *parse(const char *text) {
        pa_ParseStatus st;
        a_parsed_statement *p = ps_parse_statement_ex(&conn, text, strlen(text), 0, nullptr, PS_DIALECT_ANY,
                                                      PS_PARSE_NO_RAISE, &st);
        EXPECT_NE(p, nullptr) << text;
        return p;
    }
    std::string error() {
        // Entry 715 is what the request holds when no error was raised, and it is given as "ok".
        if (req.error.entry == 715) return "ok";
        std::string s = std::to_string(req.error.entry);
        // Joins the entry and its first parameter, as in "89 DBFILE ONLY". Without a parameter the
        // number stands alone, and trailing blanks are cut so that the tables can spell the plain
        // text.
        if (const char *t = req_error_param(&req.error, 0)) s += std::string(" ") + t;
        while (!s.empty() && s.back() == ' ') s.pop_back();
        return s;
    }
};

// Mode and kind are always written, the rest only where it differs from the default. An expected
// text therefore also states that every option it does not mention was left alone. The order is
// fixed here and does not follow the statement.
std::string describe(const BackupParameters &p) {
    std::string s = "mode=" + std::to_string(p.mode) + " kind=" + std::to_string(p.kind);
    if (!p.target.empty()) s += " dir=" + p.target;
    // Devices keep the order of their TO clauses, each as text/size/stacker: TO 't2' SIZE 100
    // STACKER 2 gives to=t2/100/2, and a bare TO 't1' gives to=t1/0/0.
    for (const BackupDevice &d : p.devices)
        s += " to=" + d.text + "/" + std::to_string(d.size) + "/" + std::to_string(d.stacker);
    if (p.rename) s += " rename";
    if (p.match) s += " match";
    if (p.truncate) s += " truncate";
    // History, checksums, attendance and writer tuning are on by default, so what gets written for
    // them is that they are off.
    if (!p.history) s += " nohistory";
    if (!p.crc) s += " nocrc";
    if (!p.attended) s += " unattended";
    if (p.block_factor) s += " bf=" + std::to_string(p.block_factor);
    if (p.wait_before_start) s += " waitstart";
    if (p.wait_after_end) s += " waitend";
    if (p.on_existing_error) s += " existerr";
    if (!p.comment.empty()) s += " comment=" + p.comment;
    if (p.checkpoint_log) s += " ckpt=" + std::to_string(p.checkpoint_log);
    if (!p.auto_tune_writers) s += " notune";
    if (p.max_block_pages) s += " maxblock=" + std::to_string(p.max_block_pages);
    if (p.max_parallel_read) s += " readers=" + std::to_string(p.max_parallel_read);
    return s;
}

const char kBad[] = "659 backup option";

TEST(BackupStatement, OptionsGiveParametersOrTheBackupOptionError) {
    // Most rows give only the text and the result and so describe a database that has a log and is
    // not analytic; a few refusals change one of these facts. An empty DIRECTORY is accepted and
    // still gives mode=1, only without a dir in the text. Renaming and truncating may be combined,
    // but MATCH together with TRUNCATE is refused in either order. With 4096-byte pages, MAX BLOCK
    // 1 MB becomes 1048576 / 4096 = 256 pages.
    struct Case {
        const char *text;
        const char *result;  // the parameters, or the error row and its text
        bool analytic = false, has_log = true;
    } cases[] = {
        {"BACKUP DATABASE DIRECTORY '/b'", "mode=1 kind=0 dir=/b"},
        {"BACKUP DATABASE DIRECTORY '/b' WITH COMMENT 'it''s' HISTORY OFF", "mode=1 kind=0 dir=/b nohistory comment=it's"},
        {"BACKUP DATABASE TO 't1' TO 't2' SIZE 100 STACKER 2 CRC OFF ATTENDED OFF BLOCK FACTOR 4 INCREMENTAL",
         "mode=2 kind=1 to=t1/0/0 to=t2/100/2 nocrc unattended bf=4"},
        {"BACKUP DATABASE TO 't' INCREMENTAL SINCE FULL", "mode=2 kind=2 to=t/0/0"},
        {"BACKUP DATABASE DIRECTORY '/b' TRANSACTION LOG ONLY TRANSACTION LOG RENAME MATCH",
         "mode=1 kind=4 dir=/b rename match"},
        {"BACKUP DATABASE DIRECTORY '' TRANSACTION LOG ONLY TRANSACTION LOG TRUNCATE", "mode=1 kind=4 truncate"},
        {"BACKUP DATABASE DIRECTORY '/b' TRANSACTION LOG RENAME TRANSACTION LOG TRUNCATE", "mode=1 kind=0 dir=/b rename truncate"},
        {"BACKUP DATABASE DIRECTORY '/b' DBFILE ONLY WAIT BEFORE START WAIT AFTER END ON EXISTING ERROR",
         "mode=1 kind=3 dir=/b waitstart waitend existerr"},
        {"BACKUP DATABASE DIRECTORY '/b' WITH CHECKPOINT LOG RECOVER AUTO TUNE WRITERS OFF MAX PARALLEL READ 3",
         "mode=1 kind=0 dir=/b ckpt=3 notune readers=3"},
        {"BACKUP DATABASE DIRECTORY '/b' MAX BLOCK 1 MB", "mode=1 kind=0 dir=/b maxblock=256"},
        {"BACKUP DATABASE TO 'kj' DBFILE ONLY", "mode=2 kind=3 to=kj/0/0"},
        // Refusals.
        {"BACKUP DATABASE HISTORY OFF", kBad},
        {"BACKUP DATABASE DIRECTORY '/a' DIRECTORY '/b'", kBad},
        {"BACKUP DATABASE TO 't' DIRECTORY '/b'", kBad},
        {"BACKUP DATABASE DIRECTORY '/b' TO 't'", kBad},
        {"BACKUP DATABASE DIRECTORY '/b'", kBad, true},
        {"BACKUP DATABASE TO 't' TRANSACTION LOG ONLY", kBad, true},
        {"BACKUP DATABASE DIRECTORY '/b' CRC ON", kBad},
        {"BACKUP DATABASE DIRECTORY '/b' ATTENDED ON", kBad},
        {"BACKUP DATABASE DIRECTORY '/b' BLOCK FACTOR 2", kBad},
        {"BACKUP DATABASE DIRECTORY '/b' FULL", kBad},
        {"BACKUP DATABASE DIRECTORY '/b' INCREMENTAL", kBad},
        {"BACKUP DATABASE DIRECTORY '/b' INCREMENTAL SINCE FULL", kBad},
        {"BACKUP DATABASE TO 't' ON EXISTING ERROR", kBad},
        {"BACKUP DATABASE DIRECTORY '/b' TRANSACTION LOG ONLY DBFILE ONLY", kBad},
        {"BACKUP DATABASE DIRECTORY '/b' DBFILE ONLY TRANSACTION LOG ONLY", kBad},
        {"BACKUP DATABASE DIRECTORY '/b' TRANSACTION LOG RENAME TRANSACTION LOG RENAME", kBad},
        {"BACKUP DATABASE DIRECTORY '/b' TRANSACTION LOG RENAME MATCH TRANSACTION LOG TRUNCATE", kBad},
        {"BACKUP DATABASE DIRECTORY '/b' TRANSACTION LOG TRUNCATE TRANSACTION LOG RENAME MATCH", kBad},
        {"BACKUP DATABASE DIRECTORY '/b' TRANSACTION LOG RENAME", kBad, false, false},
        {"BACKUP DATABASE DIRECTORY '/b' TRANSACTION LOG TRUNCATE", kBad, false, false},
        {"BACKUP DATABASE DIRECTORY '/b' TRANSACTION LOG ONLY", kBad, false, false},
        // A variable has no value to give yet: the bad value, named.
        {"BACKUP DATABASE DIRECTORY backup_dir", "634 backup_dir"},
        {"BACKUP DATABASE TO backup_device", "634 backup_device"},
    };
    for (const Case &c : cases) {
        OnConnection on(true);
        a_parsed_statement *parsed = on.parse(c.text);
        if (!parsed) continue;
        // The kind is checked before the cast below, since the record may be read as a backup only
        // when the statement is one.
        ASSERT_EQ(parsed->kind, 132) << c.text;
        const pa_Backup *b = static_cast<const pa_Backup *>(parsed->root->record);
        BackupDatabaseFacts facts;
        facts.analytic = c.analytic;
        facts.has_log = c.has_log;
        BackupParameters p;
        const bool ok = backup_build_parameters(&on.conn, b->options, facts, &p);
        // On failure the parameters are not looked at; the text then comes from the error that the
        // builder left on the request.
        EXPECT_EQ(ok ? describe(p) : on.error(), c.result) << c.text;
        // b points into the parsed statement, so it is freed only after the last use of the
        // options.
        ps_parse_free(parsed);
    }
}

// Combinations an image backup refuses before it starts (entry 89 naming
// both clauses); the same options on an archive backup pass.
TEST(BackupStatement, ImageBackupCombinationsRefusedBeforeItStarts) {
    // The passing rows hold one half of a refused pair: DBFILE ONLY alone, RENAME alone, and WAIT
    // BEFORE START with NO COPY instead of COPY. This shows that the combination is refused and
    // not the option. The error names the first clause of the pair.
    struct Case {
        const char *text;
        const char *result;
    } cases[] = {
        {"BACKUP DATABASE DIRECTORY '/b' DBFILE ONLY TRANSACTION LOG RENAME", "89 DBFILE ONLY"},
        {"BACKUP DATABASE DIRECTORY '/b' DBFILE ONLY TRANSACTION LOG TRUNCATE", "89 DBFILE ONLY"},
        {"BACKUP DATABASE DIRECTORY '/b' WAIT BEFORE START WITH CHECKPOINT LOG COPY", "89 WAIT BEFORE START"},
        {"BACKUP DATABASE DIRECTORY '/b' WAIT BEFORE START WITH CHECKPOINT LOG NO COPY", "ok"},
        {"BACKUP DATABASE DIRECTORY '/b' DBFILE ONLY", "ok"},
        {"BACKUP DATABASE DIRECTORY '/b' TRANSACTION LOG RENAME", "ok"},
    };
    for (const Case &c : cases) {
        OnConnection on(true);
        a_parsed_statement *parsed = on.parse(c.text);
        if (!parsed) continue;
        const pa_Backup *b = static_cast<const pa_Backup *>(parsed->root->record);
        BackupParameters p;
        // The options must build without an error first, so that a refusal read below can only
        // come from the combination check.
        ASSERT_TRUE(backup_build_parameters(&on.conn, b->options, BackupDatabaseFacts(), &p)) << c.text;
        // The returned value is not needed: the request holds either the refusal or no error,
        // which reads as "ok".
        backup_image_combination_ok(p);
        EXPECT_EQ(on.error(), c.result) << c.text;
        ps_parse_free(parsed);
    }
}

TEST(BackupStatement, MaxBlockInPages) {
    // Units 0 and 1 take the number as pages already. Unit 2 divides bytes by the page size, 8192
    // / 4096 = 2, and a size below one page gives 0, as does the unknown unit 7. One of unit 6 in
    // 2048-byte pages is 2^40 / 2^11 = 536870912. The largest number in unit 6 would need about 72
    // bits as bytes, so the result must stop at 0xFFFFFFFF and not wrap round.
    struct {
        uint64_t n;
        uint32_t unit, page_size, pages;
    } cases[] = {
        {7, 1, 4096, 7},         {7, 0, 4096, 7},       {8192, 2, 4096, 2},    {1, 3, 4096, 0},
        {1, 4, 4096, 256},       {1, 5, 4096, 262144},  {1, 6, 2048, 536870912},
        {0xFFFFFFFFull, 6, 4096, 0xFFFFFFFFu}, {5, 7, 4096, 0},
    };
    for (auto &c : cases)
        EXPECT_EQ(backup_max_block_pages(c.n, c.unit, c.page_size), c.pages) << c.n << " unit " << c.unit;
}

TEST(BackupStatement, DisabledFeaturesAndAuthorityRefuse) {
    Server *s = srv_current();
    ASSERT_NE(s, nullptr);
    {
        // Neither internal nor given a user, so this connection has nothing that grants the
        // authority.
        OnConnection plain(false);
        EXPECT_FALSE(backup_allowed(&plain.conn));
        EXPECT_EQ(plain.req.error.entry, 668u);
        EXPECT_EQ(err_table[plain.req.error.entry].sqlcode, -121);
    }
    {
        OnConnection internal(true);
        EXPECT_TRUE(backup_allowed(&internal.conn));
        EXPECT_TRUE(restore_allowed(&internal.conn));
    }
    // The server object is shared by the whole process, so the mask and the level are saved here
    // and put back for the tests that follow.
    const uint32_t saved = s->disabled_features;
    s->disabled_features = FEATURE_BACKUP | FEATURE_RESTORE;
    {
        OnConnection plain(false);
        // The same plain connection got 668 above and now gets 65, so the disabled-features mask
        // is asked before the authority.
        EXPECT_FALSE(backup_allowed(&plain.conn));
        EXPECT_EQ(plain.error(), "65 BACKUP");
    }
    {
        OnConnection plain(false);
        EXPECT_FALSE(restore_allowed(&plain.conn));
        EXPECT_EQ(plain.error(), "65 RESTORE");
    }
    s->disabled_features = saved;
    const int level = s->utility_command_level;
    // None of these three levels lets a connection without rights restore. The number is cast to
    // int so that a failure prints it.
    for (int l : {int(SRV_LEVEL_DBA), int(SRV_LEVEL_NONE), int(SRV_LEVEL_UTILITY_DB)}) {
        s->utility_command_level = l;
        OnConnection plain(false);
        EXPECT_FALSE(restore_allowed(&plain.conn)) << l;
        EXPECT_EQ(plain.req.error.entry, 668u) << l;
    }
    s->utility_command_level = level;
}

TEST(BackupStatement, RestoreOptions) {
    // The expected text follows the order in which the test joins the fields, so bf comes before
    // nohistory although the statement has them the other way round. A key is accepted but not
    // shown. At least one FROM is required, and a RENAME does not replace it.
    struct Case {
        const char *text;
        const char *result;
    } cases[] = {
        {"RESTORE DATABASE 'x.db' FROM 'a' FROM 'b' HISTORY OFF BLOCK FACTOR 8 RENAME sp TO 'n''ew.dbs'",
         "x.db from=a from=b rename=sp:n'ew.dbs bf=8 nohistory"},
        {"RESTORE DATABASE 'x.db' FROM 'a' CATALOG ONLY KEY 'k'", "x.db from=a catalog"},
        {"RESTORE DATABASE 'x.db'", "659 restore option"},
        {"RESTORE DATABASE 'x.db' RENAME sp TO 'n.dbs'", "659 restore option"},
    };
    for (const Case &c : cases) {
        OnConnection on(true);
        a_parsed_statement *parsed = on.parse(c.text);
        if (!parsed) continue;
        ASSERT_EQ(parsed->kind, 133) << c.text;
        const pa_Restore *r = static_cast<const pa_Restore *>(parsed->root->record);
        RestoreParameters p;
        std::string got;
        // The archive's name and sources are passed apart from the option list, since the parsed
        // statement keeps them in separate places.
        if (restore_build_parameters(&on.conn, r->archive, r->options, &p)) {
            got = p.file_name;
            for (const BackupDevice &d : p.sources) got += " from=" + d.text;
            for (const RestoreRename &n : p.renames) got += " rename=" + n.dbspace + ":" + n.new_name;
            if (p.block_factor) got += " bf=" + std::to_string(p.block_factor);
            if (!p.history) got += " nohistory";
            if (p.catalog_only) got += " catalog";
        } else {
            got = on.error();
        }
        EXPECT_EQ(got, c.result) << c.text;
        ps_parse_free(parsed);
    }
}

// Users of a catalog held in memory, for the authority checks.
class UsersInMemory final : public UserDatabase {
public:
    // The cache belongs to this object: set up here and emptied in the destructor, so the object
    // must outlive every check that resolves to it.
    UsersInMemory() { user_cache_init(&cache); }
    ~UsersInMemory() override { user_cache_free_all(&cache); }
    UserCache *Users() override { return &cache; }
    int CompareNames(const char *a, const char *b) override { return strncasecmp(a, b, 128); }
    bool MinimalUserSet() override { return false; }
    bool BeingCreated() override { return false; }
    const char *CreatorName() override { return nullptr; }
    // Returns 1 with the row filled in, or 0 when there is no such user. Names match without
    // regard to case, in line with CompareNames.
    int ReadUserByName(const char *name, UserRow *row) override {
        for (const auto &u : users)
            if (strcasecmp(u.second.c_str(), name) == 0) return fill(u.first, row);
        return 0;
    }
    // The count comes first because fill looks the name up with operator[], which would add an
    // empty user under an unknown number.
    int ReadUserById(uint32_t id, UserRow *row) override { return users.count(id) ? fill(id, row) : 0; }
    int ReadUserByObjectId(uint64_t, UserRow *) override { return 0; }
    void ReadAuthorities(uint32_t id, void (*fn)(void *, const char *, uint32_t), void *arg) override {
        // The callback gets one call per authority, with a pointer and a length. A user without an
        // entry gets an empty list and so no call.
        for (const std::string &a : authorities[id]) fn(arg, a.data(), uint32_t(a.size()));
    }
    bool FirstUserWithAuthority(const char *, uint32_t *) override { return false; }
    // No user belongs to a group, so a right can only come from the user's own list.
    void ReadGroups(uint32_t, std::vector<uint32_t> *groups) override { groups->clear(); }
    const UserDef *CurrentUser() override { return nullptr; }
    // The row's name points into the map's string and is not copied, so users must not be changed
    // while a row is in use. The object id is moved up by 1000 so that it cannot be mistaken for
    // the user id, as in 101 and 1101.
    int fill(uint32_t id, UserRow *row) {
        row->user_id = id;
        row->object_id = 1000 + id;
        row->name = users[id].c_str();
        row->name_length = uint32_t(users[id].size());
        row->password_hash = nullptr;
        row->password_hash_length = 0;
        return 1;
    }
    UserCache cache;
    std::map<uint32_t, std::string> users;
    std::map<uint32_t, std::vector<std::string>> authorities;
};
// The resolver is a plain function without an argument, so the object it has to return is reached
// through this global.
UsersInMemory *g_users = nullptr;
UserDatabase *users_in_memory() { return g_users; }

// BACKUP asks for DBA or BACKUP authority of the connection's user (else
// the permission error, SQLCODE -121, with message 8295); RESTORE under the
// DBA level asks for DBA (8296). The whole statement is refused before it
// reads an option.
TEST(BackupStatement, UsersWithoutTheAuthorityAreRefused) {
    UsersInMemory users;
    users.users = {{1, "DBA"}, {101, "Alice"}, {102, "Bob"}};
    // Alice's authority is spelled "Backup" and still has to count as BACKUP. Bob holds an
    // authority that gives neither right.
    users.authorities = {{1, {"DBA"}}, {101, {"Backup"}}, {102, {"Resource"}}};
    const a_user_database_resolver previous = user_database_resolver();
    // Set before the resolver is installed, so that the resolver has an object to return from its
    // first call on.
    g_users = &users;
    user_set_database_resolver(users_in_memory);
    Server *s = srv_current();
    ASSERT_NE(s, nullptr);
    const int level = s->utility_command_level;
    s->utility_command_level = SRV_LEVEL_DBA;
    // BACKUP is open to DBA and to the BACKUP authority, RESTORE at this level to DBA only, which
    // is why user 101 gets one and not the other. User 7 is not in the catalog at all and is
    // refused both.
    struct Case {
        int32_t user;
        bool backup, restore;
    } cases[] = {{1, true, true}, {101, true, false}, {102, false, false}, {7, false, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE("user " + std::to_string(c.user));
        {
            // Not internal, as an internal connection would pass whatever its user is.
            OnConnection on(false);
            on.conn.user_id = c.user;
            EXPECT_EQ(backup_allowed(&on.conn), c.backup);
            if (!c.backup) {
                EXPECT_EQ(on.req.error.entry, 668u);
                EXPECT_EQ(err_table[on.req.error.entry].sqlcode, -121);
            }
        }
        {
            // A second connection, so that the error of a refused BACKUP is not read as the answer
            // for RESTORE.
            OnConnection on(false);
            on.conn.user_id = c.user;
            EXPECT_EQ(restore_allowed(&on.conn), c.restore);
            if (!c.restore) {
                EXPECT_EQ(err_table[on.req.error.entry].sqlcode, -121);
            }
        }
        if (!c.backup) {
            OnConnection on(false);
            on.conn.user_id = c.user;
            // Two DIRECTORY clauses are themselves an error, 659 in the option table above.
            // Getting 668 instead proves that the authority is checked before the options are
            // read.
            a_parsed_statement *parsed = on.parse("BACKUP DATABASE DIRECTORY '/nowhere' DIRECTORY '/twice'");
            ASSERT_NE(parsed, nullptr);
            EXPECT_FALSE(backup_statement(static_cast<const pa_Backup *>(parsed->root->record)));
            EXPECT_EQ(on.req.error.entry, 668u) << "refused for the options, not for the user";
            ps_parse_free(parsed);
        }
    }
    s->utility_command_level = level;
    // The earlier resolver comes back before the pointer is cleared and before the local users go
    // out of scope, so no lookup can reach them afterwards.
    user_set_database_resolver(previous);
    g_users = nullptr;
}

// Option texts arrive in the database's character set and are used in the
// server's: converted whole (DIRECTORY, TO, WITH COMMENT; RESTORE's file,
// FROM, RENAME and KEY), refused with the option error when a character
// has no place in the server's set; unchanged when the sets agree or the
// database names none.
TEST(BackupStatement, OptionTextsAreConvertedToTheServerCharacterSet) {
    const char *old = getenv("OVCHARSET");
    // Copied at once, because the setenv calls below may replace the text that old points to; old
    // itself is later used only to tell whether the variable was set.
    const std::string saved = old ? old : "";
    const CharsetDef *cp1252 = cs_find_charset("windows-1252", kSchemeAny);
    ASSERT_NE(cp1252, nullptr);
    // The database's set is windows-1252, where \xe9 is an accented e and \x80 the euro sign. In
    // UTF-8 they become c3 a9 and e2 82 ac. ISO 8859-1 has the same e at \xe9 but no euro sign, so
    // that text is refused whole and not cut or replaced. With windows-1252 on both sides the byte
    // stays as it is. In new rows the character after a \x escape must not be a hex digit, or C++
    // reads it as part of the escape.
    struct Case {
        const char *server;
        const char *text;
        const char *result;
    } cases[] = {
        {"UTF-8", "BACKUP DATABASE DIRECTORY '/b\xe9' WITH COMMENT 'caf\xe9 \x80'",
         "mode=1 kind=0 dir=/b\xc3\xa9 comment=caf\xc3\xa9 \xe2\x82\xac"},
        {"UTF-8", "BACKUP DATABASE TO 'dev\xe9'", "mode=2 kind=0 to=dev\xc3\xa9/0/0"},
        {"ISO_8859-1:1987", "BACKUP DATABASE DIRECTORY '/b\xe9'", "mode=1 kind=0 dir=/b\xe9"},
        {"ISO_8859-1:1987", "BACKUP DATABASE DIRECTORY '/euro \x80'", kBad},
        {"ISO_8859-1:1987", "BACKUP DATABASE TO 't' WITH COMMENT '\x80'", kBad},
        {"windows-1252", "BACKUP DATABASE DIRECTORY '/euro \x80'", "mode=1 kind=0 dir=/euro \x80"},
    };
    for (const Case &c : cases) {
        // Set before the connection is made and the options are built, so that the row's server
        // set is the one in force when the texts are converted.
        setenv("OVCHARSET", c.server, 1);
        OnConnection on(true);
        a_parsed_statement *parsed = on.parse(c.text);
        if (!parsed) continue;
        BackupDatabaseFacts facts;
        // Names the database's set. The earlier tests leave it out, and their texts then pass
        // unchanged.
        facts.charset = cp1252;
        BackupParameters p;
        const bool ok =
            backup_build_parameters(&on.conn, static_cast<const pa_Backup *>(parsed->root->record)->options, facts, &p);
        EXPECT_EQ(ok ? describe(p) : on.error(), c.result) << c.server << ": " << c.text;
        ps_parse_free(parsed);
    }
    // The converted row covers the file, a source and a new dbspace file name at once. The
    // refusals put the euro sign first in the file and then in the RENAME, so a statement fails
    // even when its other texts could be converted.
    struct RestoreCase {
        const char *server;
        const char *text;
        const char *result;
    } restores[] = {
        {"UTF-8", "RESTORE DATABASE 'x\xe9.db' FROM 'a\xe9' RENAME sp TO 'n\xe9.dbs' KEY 'k'",
         "x\xc3\xa9.db from=a\xc3\xa9 rename=sp:n\xc3\xa9.dbs"},
        {"ISO_8859-1:1987", "RESTORE DATABASE 'x\x80.db' FROM 'a'", "659 restore option"},
        {"ISO_8859-1:1987", "RESTORE DATABASE 'x.db' FROM 'a' RENAME sp TO '\x80'", "659 restore option"},
    };
    for (const RestoreCase &c : restores) {
        setenv("OVCHARSET", c.server, 1);
        OnConnection on(true);
        a_parsed_statement *parsed = on.parse(c.text);
        if (!parsed) continue;
        const pa_Restore *r = static_cast<const pa_Restore *>(parsed->root->record);
        RestoreParameters p;
        std::string got;
        // The database's set is the last argument here, while BACKUP takes it from the facts. The
        // call in the RestoreOptions test leaves it out.
        if (restore_build_parameters(&on.conn, r->archive, r->options, &p, cp1252)) {
            got = p.file_name;
            for (const BackupDevice &d : p.sources) got += " from=" + d.text;
            for (const RestoreRename &n : p.renames) got += " rename=" + n.dbspace + ":" + n.new_name;
        } else {
            got = on.error();
        }
        EXPECT_EQ(got, c.result) << c.server << ": " << c.text;
        ps_parse_free(parsed);
    }
    if (old)
        setenv("OVCHARSET", saved.c_str(), 1);
    else
        unsetenv("OVCHARSET");
}

}  // namespace
