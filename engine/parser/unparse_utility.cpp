// The printers of the administration statements: SET OPTION, SETUSER, DROP
// CONNECTION, VALIDATE, REORGANIZE, the cache, tracing and calibration,
// user messages, STOP ENGINE; database files and their options, BACKUP,
// RESTORE, START and STOP DATABASE; remote servers and external logins;
// remote message types; Java classes.
//
// Keys and passwords: the DBA password and encryption keys of database
// options, the keys of RESTORE, START DATABASE, DROP DATABASE and the
// encrypted and decrypted copies, and an external login's password are
// written only into a kept definition. Any other text (a trace, a message,
// an audit record) shows the clause with a placeholder in their place.
#include <stdio.h>
#include <string.h>

#include <initializer_list>

#include "engine/parser/keywords.h"
#include "engine/parser/option_settings.h"
#include "engine/parser/query_records.h"
#include "engine/parser/statements.h"
#include "engine/parser/unparse_writer.h"
#include "engine/parser/utility_builders.h"

namespace {

// Stands in for a secret in text that is not a kept definition. Its fixed eight characters tell
// nothing about the length of the real value. It is a plain array, not interned text, so it goes
// to unp_put_string_literal with sizeof minus one and not through literal().
const char REDACTED[] = "********";

// Ends the printing of a record that cannot be written as a statement. The printers test a pointer
// with it and dereference that pointer on the next line, so control must not come back from here;
// the noreturn mark also lets a default case end in it without a return.
[[noreturn]] void fail(pa_UnparseContext *u) { unp_raise(u, PA_STATUS_UNPARSE_ERROR); }

// True only when settings are present and ask for a stored definition. A context without settings
// counts as not stored, so secrets fall back to the placeholder there.
bool stored(const pa_UnparseContext *u) { return u->settings != nullptr && u->settings->stored_definition; }

// A string literal the lexer interned: printed with its stored length.
void literal(pa_UnparseContext *u, const char *text) {
    // The length comes from the constant that holds the text, found from the text pointer itself.
    // So only text that lives inside such a constant may be passed; a C string literal or a local
    // buffer must go to unp_put_string_literal with an explicit length.
    if (text == nullptr) fail(u);
    unp_put_string_literal(u, text, pa_constant_of_text(text)->text_len);
}

// A key or password: as written in a kept definition, else the placeholder.
void secret(pa_UnparseContext *u, const char *text) {
    // Tested before the mode is looked at, so a missing key fails the same way in a trace as in a
    // kept definition and is not hidden behind the placeholder.
    if (text == nullptr) fail(u);
    if (stored(u)) literal(u, text);
    else unp_put_string_literal(u, REDACTED, sizeof REDACTED - 1);
}

void on_off(pa_UnparseContext *u, int32_t flag) { unp_put_token(u, flag != 0 ? PA_KW_ON : PA_KW_OFF); }

// Writes a run of keywords in the order given. A list element may itself be a conditional, as in
// the CASE option, where the second word is RESPECT or IGNORE.
void words(pa_UnparseContext *u, std::initializer_list<int> tokens) {
    for (int t : tokens) unp_put_token(u, t);
}

// Unit codes run from 1 to 6 in the order of the table, and 0 means that no unit was written,
// which prints nothing. Code 3 reads units[2] and prints KB; a code outside 0 to 6 fails before
// the table is indexed.
void size_unit(pa_UnparseContext *u, int32_t unit) {
    static const int units[] = {PA_KW_PAGES, PA_KW_BYTES, PA_KW_KB, PA_KW_MB, PA_KW_GB, PA_KW_TB};
    if (unit == 0) return;
    if (unit < 1 || unit > 6) fail(u);
    unp_put_token(u, units[unit - 1]);
}

// Prints owner.name, or the name alone when there is no owner.
void dbspace(pa_UnparseContext *u, const pa_DbspaceName *d) {
    if (d->owner != nullptr) {
        unp_put_identifier(u, d->owner);
        unp_put_dot(u);
    }
    unp_put_identifier(u, d->name);
}

// ---- settings and utility statements ------------------------------------------

void set_option(pa_UnparseContext *u, const pa_OptionSetting *o) {
    if (o == nullptr || o->name == nullptr) fail(u);
    // The three flags are separate bits, so several of these words can appear together, and they
    // come out in this fixed order ahead of OPTION. The name and value are left to
    // unp_option_assignment.
    if (o->setting_flags & PA_SETTING_INTERNAL) unp_put_token(u, PA_KW_INTERNAL);
    if (o->setting_flags & PA_SETTING_EXISTING) unp_put_token(u, PA_KW_EXISTING);
    if (o->setting_flags & PA_SETTING_TEMPORARY) unp_put_token(u, PA_KW_TEMPORARY);
    unp_put_token(u, PA_KW_OPTION);
    unp_option_assignment(u, o);
}

void setuser(pa_UnparseContext *u, const pa_SetUser *s) {
    if (s == nullptr) fail(u);
    // SETUSER without a user is a complete statement, so nothing follows it. WITH OPTION is
    // printed only in front of a user name, and the flag is not looked at when there is none.
    if (s->user == nullptr) return;
    if (s->with_option) words(u, {PA_KW_WITH, PA_KW_OPTION});
    unp_put_identifier(u, s->user);
}

void validate(pa_UnparseContext *u, const pa_Validate *v) {
    if (v == nullptr) fail(u);
    switch (v->kind) {
    case PA_VALIDATE_TABLE:
    case PA_VALIDATE_MATERIALIZED_VIEW:
        if (v->kind == PA_VALIDATE_TABLE) unp_put_token(u, PA_KW_TABLE);
        else words(u, {PA_KW_MATERIALIZED, PA_KW_VIEW});
        unp_plain_object_name(u, v->object);
        // The express check is the value 0 and is the one that needs words; for other values of
        // check the statement ends after the object name.
        if (v->check == 0) words(u, {PA_KW_WITH, PA_KW_EXPRESS, PA_KW_CHECK});
        return;
    case PA_VALIDATE_INDEX:
        if (v->index == nullptr) fail(u);
        // The word INDEX is written here for just these two kinds of reference. For other kinds
        // unp_index_reference alone decides the text, so a new index kind needs a decision at this
        // test too.
        if (v->index->kind == PA_INDEX_NAMED || v->index->kind == PA_INDEX_ON) unp_put_token(u, PA_KW_INDEX);
        unp_index_reference(u, v->index);
        return;
    case PA_VALIDATE_CHECKSUM: unp_put_token(u, PA_KW_CHECKSUM); return;
    case PA_VALIDATE_DATABASE: unp_put_token(u, PA_KW_DATABASE); return;
    default: fail(u);
    }
}

void reorganize(pa_UnparseContext *u, const pa_Reorganize *r) {
    if (r == nullptr) fail(u);
    // Bit 0 of the flags marks a materialized view; without it the object is printed as a table.
    // Other bits have no effect on the text.
    if (r->flags & 1) words(u, {PA_KW_MATERIALIZED, PA_KW_VIEW});
    else unp_put_token(u, PA_KW_TABLE);
    unp_plain_object_name(u, r->table);
    // No target and a PA_REORG_TABLE target both print just the object name. The primary key needs
    // no name because a table has only one, while an index or a foreign key is printed with the
    // name from the target.
    if (r->target == nullptr) return;
    switch (r->target->kind) {
    case PA_REORG_TABLE: return;
    case PA_REORG_INDEX:
        unp_put_token(u, PA_KW_INDEX);
        unp_put_identifier(u, r->target->name);
        return;
    case PA_REORG_FOREIGN_KEY:
        words(u, {PA_KW_FOREIGN, PA_KW_KEY});
        unp_put_identifier(u, r->target->name);
        return;
    case PA_REORG_PRIMARY_KEY: words(u, {PA_KW_PRIMARY, PA_KW_KEY}); return;
    default: fail(u);
    }
}

void alter_cache(pa_UnparseContext *u, const pa_AlterCache *c) {
    if (c == nullptr) fail(u);
    // RESUME RESIZING and SET SIZE exclude each other; when the resume flag is set the size is not
    // read.
    if (c->resume_resizing) {
        words(u, {PA_KW_RESUME, PA_KW_RESIZING});
        return;
    }
    words(u, {PA_KW_SET, PA_KW_SIZE});
    // The size is formatted as unsigned and written as a word, so 3000000000 prints as itself
    // where a signed 32-bit printer would show a negative number. The largest 32-bit value,
    // 4294967295, takes ten digits and a terminator, which fits the 16 bytes.
    char digits[16];
    size_t n = size_t(snprintf(digits, sizeof digits, "%u", unsigned(c->size)));
    unp_put_word(u, digits, n);
}

// Prints the target and at most one limit. A time unit selects LIMIT HISTORY and is tested first,
// so a size unit in the same record is then ignored. With limit 5 and time unit 2 the text ends in
// LIMIT HISTORY 5 HOURS; with limit 100, no time unit and size unit 4 it ends in LIMIT SIZE 100
// MB.
void attach_tracing(pa_UnparseContext *u, const pa_AttachTracing *a) {
    if (a == nullptr) fail(u);
    unp_put_token(u, PA_KW_TO);
    literal(u, a->target);
    if (a->time_unit != 0) {
        static const int units[] = {PA_KW_MINUTES, PA_KW_HOURS, PA_KW_DAYS};
        if (a->time_unit > 3) fail(u);
        words(u, {PA_KW_LIMIT, PA_KW_HISTORY});
        unp_put_int32(u, a->limit);
        unp_put_token(u, units[a->time_unit - 1]);
    } else if (a->limit != 0 || a->size_unit != 0) {
        words(u, {PA_KW_LIMIT, PA_KW_SIZE});
        unp_put_int32(u, a->limit);
        size_unit(u, a->size_unit);
    }
}

// Each kind prints its whole phrase, verb included, because the verb differs: RESTORE DEFAULT
// CALIBRATION does not begin with CALIBRATE.
void calibrate(pa_UnparseContext *u, const pa_Calibrate *c) {
    if (c == nullptr) fail(u);
    switch (c->kind) {
    case PA_CALIBRATE_SERVER: words(u, {PA_KW_CALIBRATE, PA_KW_SERVER}); return;
    case PA_CALIBRATE_DBSPACE:
        words(u, {PA_KW_CALIBRATE, PA_KW_DBSPACE});
        // A named dbspace ends the statement. Without a name the statement means the temporary
        // dbspace, and only that form takes a USING size; with size 0 the clause is left out and
        // the unit is not read.
        if (c->dbspace != nullptr) {
            dbspace(u, c->dbspace);
            return;
        }
        unp_put_token(u, PA_KW_TEMPORARY);
        if (c->size != 0) {
            unp_put_token(u, PA_KW_USING);
            unp_put_int32(u, int32_t(c->size));
            size_unit(u, c->unit);
        }
        return;
    case PA_CALIBRATE_RESTORE: words(u, {PA_KW_RESTORE, PA_KW_DEFAULT, PA_KW_CALIBRATION}); return;
    case PA_CALIBRATE_READ: words(u, {PA_KW_CALIBRATE, PA_KW_PARALLEL, PA_KW_READ}); return;
    default: fail(u);
    }
}

// Serves both CREATE and DROP. The number and the optional language are common to them; the text
// and the user are printed only for create, and only there is a missing text an error.
void message(pa_UnparseContext *u, const pa_MessageDefinition *m, bool create) {
    if (m == nullptr) fail(u);
    unp_put_int32(u, m->number);
    if (create) {
        unp_put_token(u, PA_KW_AS);
        literal(u, m->text);
        if (m->user != nullptr) {
            unp_put_token(u, PA_KW_USER);
            unp_put_identifier(u, m->user);
        }
    }
    if (m->language != nullptr) {
        unp_put_token(u, PA_KW_FOR);
        literal(u, m->language);
    }
}

// ---- database files -------------------------------------------------------------

void database_options(pa_UnparseContext *u, const pa_DatabaseOption *o) {
    for (; o != nullptr; o = o->next) {
        switch (o->kind) {
        case PA_DBOPT_LOG:
            words(u, {PA_KW_TRANSACTION, PA_KW_LOG});
            on_off(u, o->value);
            break;
        // Writes only the file name, with no keyword of its own. It reads correctly behind a
        // PA_DBOPT_LOG node, where the two give TRANSACTION LOG ON followed by the name.
        case PA_DBOPT_LOG_FILE: literal(u, o->text); break;
        case PA_DBOPT_MIRROR: unp_put_token(u, PA_KW_MIRROR); literal(u, o->text); break;
        case PA_DBOPT_CASE: words(u, {PA_KW_CASE, o->value != 0 ? PA_KW_RESPECT : PA_KW_IGNORE}); break;
        case PA_DBOPT_ACCENT:
            unp_put_token(u, PA_KW_ACCENT);
            // The value is a character code: 'y' gives RESPECT, 'f' gives FRENCH, and any other
            // value gives IGNORE.
            unp_put_token(u, o->value == 'y' ? PA_KW_RESPECT : o->value == 'f' ? PA_KW_FRENCH : PA_KW_IGNORE);
            break;
        case PA_DBOPT_PAGE_SIZE:
            words(u, {PA_KW_PAGE, PA_KW_SIZE});
            unp_put_int32(u, o->value);
            break;
        case PA_DBOPT_COLLATION:
            unp_put_token(u, PA_KW_COLLATION);
            literal(u, o->text);
            // A definition exists only behind its collation (anywhere else
            // it fails as an unknown code): its bytes as a string literal,
            // or the variable that holds them.
            if (o->next != nullptr && o->next->kind == PA_DBOPT_DEFINITION) {
                // Moves the loop variable onto the definition node, so that the loop's own step
                // then goes past it. Without this the next round would meet the definition as a
                // kind of its own and fail.
                o = o->next;
                unp_put_token(u, PA_KW_DEFINITION);
                if (o->number == PA_DBOPT_BY_VARIABLE) unp_put_identifier(u, o->text);
                else literal(u, o->text);
            }
            break;
        case PA_DBOPT_COLLATION_FILE: words(u, {PA_KW_COLLATION, PA_KW_FILE}); literal(u, o->text); break;
        case PA_DBOPT_NCHAR_COLLATION: words(u, {PA_KW_NCHAR, PA_KW_COLLATION}); literal(u, o->text); break;
        case PA_DBOPT_ENCODING: unp_put_token(u, PA_KW_ENCODING); literal(u, o->text); break;
        case PA_DBOPT_ENCRYPTED:
            unp_put_token(u, PA_KW_ENCRYPTED);
            // One kind covers two options: the table flag turns ENCRYPTED ON into ENCRYPTED TABLE
            // ON.
            if (o->table) unp_put_token(u, PA_KW_TABLE);
            on_off(u, o->value);
            break;
        case PA_DBOPT_KEY: unp_put_token(u, PA_KW_KEY); secret(u, o->text); break;
        case PA_DBOPT_ALGORITHM: unp_put_token(u, PA_KW_ALGORITHM); literal(u, o->text); break;
        case PA_DBOPT_BLANK_PADDING: words(u, {PA_KW_BLANK, PA_KW_PADDING}); on_off(u, o->value); break;
        case PA_DBOPT_ZMT: words(u, {PA_KW_ZMT, PA_KW_COMPATIBLE}); break;
        case PA_DBOPT_JAVA: unp_put_token(u, PA_KW_JAVA); on_off(u, o->value); break;
        case PA_DBOPT_PROCEDURE: unp_put_token(u, PA_KW_PROCEDURE); on_off(u, o->value); break;
        case PA_DBOPT_JLINKRA: unp_put_token(u, PA_KW_JLINKRA); on_off(u, o->value); break;
        case PA_DBOPT_JAVA_FILE: words(u, {PA_KW_JAVA, PA_KW_FROM, PA_KW_FILE}); literal(u, o->text); break;
        case PA_DBOPT_JDK: words(u, {PA_KW_JAVA, PA_KW_JDK}); literal(u, o->text); break;
        case PA_DBOPT_CAPABILITY:
            unp_put_token(u, PA_KW_CAPABILITY);
            // The name is a C string literal and not interned text, so its length is given by
            // hand: "IndexStatistics" has 15 characters. Changing the name means changing the
            // count.
            unp_put_string_literal(u, "IndexStatistics", 15);
            break;
        case PA_DBOPT_CHECKSUM: unp_put_token(u, PA_KW_CHECKSUM); on_off(u, o->value); break;
        case PA_DBOPT_DBA_USER: words(u, {PA_KW_DBA, PA_KW_USER}); literal(u, o->text); break;
        case PA_DBOPT_DBA_PASSWORD: words(u, {PA_KW_DBA, PA_KW_PASSWORD}); secret(u, o->text); break;
        case PA_DBOPT_DATABASE_SIZE:
            words(u, {PA_KW_DATABASE, PA_KW_SIZE});
            unp_put_int32(u, o->value);
            break;
        // The unit is a node of its own and belongs directly behind the size it qualifies: a size
        // node of 10 and a unit node of 4 give DATABASE SIZE 10 MB. size_unit would accept 0 and
        // print nothing, but a unit node without a unit is an error, hence the test.
        case PA_DBOPT_SIZE_UNIT:
            if (o->value == 0) fail(u);
            size_unit(u, o->value);
            break;
        default: fail(u);
        }
    }
}

// Prints target, source and keys of an encrypted or decrypted copy. The key field is a list of
// database options, so the key passes through database_options and is hidden there like any other;
// old_key is plain text and needs its own call to secret().
void encrypted_file(pa_UnparseContext *u, const pa_EncryptedFile *f, bool encrypted) {
    if (f == nullptr) fail(u);
    unp_put_token(u, PA_KW_FILE);
    literal(u, f->target);
    unp_put_token(u, PA_KW_FROM);
    literal(u, f->source);
    if (f->key != nullptr) {
        // A decrypted copy takes exactly one KEY node. An encrypted copy may carry further options
        // behind the key, such as ALGORITHM, so its list is not restricted here.
        if (!encrypted && (f->key->kind != PA_DBOPT_KEY || f->key->next != nullptr)) fail(u);
        database_options(u, f->key);
    }
    if (f->old_key != nullptr) {
        words(u, {PA_KW_OLD, PA_KW_KEY});
        secret(u, f->old_key);
    }
}

// ---- backup, restore, start --------------------------------------------------------

void expression_value(pa_UnparseContext *u, const pa_Node *value) {
    if (value == nullptr) fail(u);
    unp_expression(u, value);
}

// Shared by BACKUP and RESTORE, whose options have one record type. It does not check which
// statement an option belongs to; the list is trusted to hold what the parser accepted for that
// statement. What values[0] and values[1] mean depends on the kind, and the clauses come out in
// list order.
void backup_options(pa_UnparseContext *u, const pa_BackupOption *o) {
    for (; o != nullptr; o = o->next) {
        switch (o->kind) {
        case PA_BACKUP_CRC: unp_put_token(u, PA_KW_CRC); on_off(u, o->values[0]); break;
        case PA_BACKUP_ATTENDED: unp_put_token(u, PA_KW_ATTENDED); on_off(u, o->values[0]); break;
        case PA_BACKUP_HISTORY: unp_put_token(u, PA_KW_HISTORY); on_off(u, o->values[0]); break;
        case PA_BACKUP_BLOCK_FACTOR:
            words(u, {PA_KW_BLOCK, PA_KW_FACTOR});
            unp_put_int32(u, o->values[0]);
            break;
        case PA_BACKUP_FULL: unp_put_token(u, PA_KW_FULL); break;
        case PA_BACKUP_INCREMENTAL: unp_put_token(u, PA_KW_INCREMENTAL); break;
        case PA_BACKUP_INCREMENTAL_SINCE_FULL: words(u, {PA_KW_INCREMENTAL, PA_KW_SINCE, PA_KW_FULL}); break;
        case PA_BACKUP_DBFILE_ONLY: words(u, {PA_KW_DBFILE, PA_KW_ONLY}); break;
        case PA_BACKUP_LOG_RENAME: words(u, {PA_KW_TRANSACTION, PA_KW_LOG, PA_KW_RENAME}); break;
        case PA_BACKUP_LOG_TRUNCATE: words(u, {PA_KW_TRANSACTION, PA_KW_LOG, PA_KW_TRUNCATE}); break;
        case PA_BACKUP_LOG_ONLY: words(u, {PA_KW_TRANSACTION, PA_KW_LOG, PA_KW_ONLY}); break;
        case PA_BACKUP_LOG_RENAME_MATCH: words(u, {PA_KW_TRANSACTION, PA_KW_LOG, PA_KW_RENAME, PA_KW_MATCH}); break;
        case PA_BACKUP_DIRECTORY: unp_put_token(u, PA_KW_DIRECTORY); expression_value(u, o->value); break;
        case PA_BACKUP_TO:
            unp_put_token(u, PA_KW_TO);
            expression_value(u, o->value);
            // Here values[0] is the size and values[1] the stacker count, and 0 means that the
            // clause was not written. With 100 and 2 the expression is followed by SIZE 100
            // STACKER 2; with 0 and 2 by STACKER 2 alone.
            if (o->values[0] != 0) {
                unp_put_token(u, PA_KW_SIZE);
                unp_put_int32(u, o->values[0]);
            }
            if (o->values[1] != 0) {
                unp_put_token(u, PA_KW_STACKER);
                unp_put_int32(u, o->values[1]);
            }
            break;
        case PA_BACKUP_COMMENT: words(u, {PA_KW_WITH, PA_KW_COMMENT}); literal(u, o->text2); break;
        case PA_BACKUP_FROM: unp_put_token(u, PA_KW_FROM); expression_value(u, o->value); break;
        // The same as PA_BACKUP_FROM with CATALOG ONLY behind the expression, so the two kinds
        // must not both be in the list for one FROM clause.
        case PA_BACKUP_FROM_CATALOG:
            unp_put_token(u, PA_KW_FROM);
            expression_value(u, o->value);
            words(u, {PA_KW_CATALOG, PA_KW_ONLY});
            break;
        case PA_BACKUP_RENAME:
            unp_put_token(u, PA_KW_RENAME);
            // The name in front of TO is an identifier and comes from text, while the comment and
            // the key are string literals and come from text2.
            unp_put_identifier(u, o->text);
            unp_put_token(u, PA_KW_TO);
            expression_value(u, o->value);
            break;
        case PA_BACKUP_WAIT_BEFORE_START: words(u, {PA_KW_WAIT, PA_KW_BEFORE, PA_KW_START}); break;
        case PA_BACKUP_WAIT_AFTER_END: words(u, {PA_KW_WAIT, PA_KW_AFTER, PA_KW_END}); break;
        case PA_BACKUP_ON_EXISTING_ERROR: words(u, {PA_KW_ON, PA_KW_EXISTING, PA_KW_ERROR}); break;
        case PA_BACKUP_KEY: unp_put_token(u, PA_KW_KEY); secret(u, o->text2); break;
        case PA_BACKUP_CHECKPOINT_LOG:
            words(u, {PA_KW_WITH, PA_KW_CHECKPOINT, PA_KW_LOG});
            // The codes 0 to 3 select the mode. Unlike the numbers of the TO clause, 0 is a real
            // choice here and prints AUTO; a code beyond 3 fails.
            switch (o->values[0]) {
            case 0: unp_put_token(u, PA_KW_AUTO); break;
            case 1: unp_put_token(u, PA_KW_COPY); break;
            case 2: words(u, {PA_KW_NO, PA_KW_COPY}); break;
            case 3: unp_put_token(u, PA_KW_RECOVER); break;
            default: fail(u);
            }
            break;
        case PA_BACKUP_AUTO_TUNE: words(u, {PA_KW_AUTO, PA_KW_TUNE, PA_KW_WRITERS}); on_off(u, o->values[0]); break;
        case PA_BACKUP_MAX_BLOCK:
            words(u, {PA_KW_MAX, PA_KW_BLOCK});
            unp_put_int32(u, o->values[0]);
            // For this kind values[1] is a unit code as size_unit reads it: the values 4 and 3
            // print MAX BLOCK 4 KB, and 4 and 0 print MAX BLOCK 4.
            size_unit(u, o->values[1]);
            break;
        case PA_BACKUP_MAX_PARALLEL:
            words(u, {PA_KW_MAX, PA_KW_PARALLEL, PA_KW_READ});
            unp_put_int32(u, o->values[0]);
            break;
        default: fail(u);
        }
    }
}

// The file name is required and comes first; the options follow in list order, and an empty list
// leaves the file name alone.
void start_database(pa_UnparseContext *u, const pa_StartDatabase *s) {
    if (s == nullptr) fail(u);
    literal(u, s->file);
    for (const pa_StartOption *o = s->options; o != nullptr; o = o->next) {
        switch (o->kind) {
        case PA_START_AS: unp_put_token(u, PA_KW_AS); unp_put_identifier(u, o->text); break;
        case PA_START_AUTOSTOP: unp_put_token(u, PA_KW_AUTOSTOP); on_off(u, o->value); break;
        case PA_START_READ_ONLY: words(u, {PA_KW_FOR, PA_KW_READ, PA_KW_ONLY}); break;
        case PA_START_KEY: unp_put_token(u, PA_KW_KEY); secret(u, o->text); break;
        case PA_START_DISTINCT_SQLSTATE: words(u, {PA_KW_USING, PA_KW_DISTINCT, PA_KW_SQLSTATE}); break;
        case PA_START_SERVER_NAME: words(u, {PA_KW_WITH, PA_KW_SERVER, PA_KW_NAME}); literal(u, o->text); break;
        case PA_START_DIRECTORY: unp_put_token(u, PA_KW_DIRECTORY); literal(u, o->text); break;
        case PA_START_TRUNCATE_AT_CHECKPOINT: words(u, {PA_KW_WITH, PA_KW_TRUNCATE, PA_KW_AT, PA_KW_CHECKPOINT}); break;
        default: fail(u);
        }
    }
}

// ---- remote servers and external logins -----------------------------------------

void alter_server(pa_UnparseContext *u, const pa_AlterServer *a) {
    if (a == nullptr) fail(u);
    unp_put_identifier(u, a->name);
    // Closing connections is a form of its own, so the function returns before the other clauses.
    // The target is -1 for ALL, 0 for CURRENT, and otherwise a connection number: 7 prints
    // CONNECTION CLOSE 7.
    if (a->close) {
        words(u, {PA_KW_CONNECTION, PA_KW_CLOSE});
        if (a->target == -1) unp_put_token(u, PA_KW_ALL);
        else if (a->target == 0) unp_put_token(u, PA_KW_CURRENT);
        else unp_put_int32(u, a->target);
        return;
    }
    // The capability, class and connection clauses are tested one by one, and each is printed only
    // if its field is set.
    if (a->capability != nullptr) {
        unp_put_token(u, PA_KW_CAPABILITY);
        unp_put_identifier(u, a->capability->name);
        on_off(u, a->capability->on);
    }
    if (a->server_class != nullptr) {
        unp_put_token(u, PA_KW_CLASS);
        literal(u, a->server_class);
    }
    if (a->connection != nullptr) {
        unp_put_token(u, PA_KW_USING);
        literal(u, a->connection);
    }
}

// CREATE and DROP share the part up to the server name, and DROP ends there. The rest is nested:
// without a remote login the password is not looked at, because IDENTIFIED BY can only follow a
// REMOTE LOGIN.
void externlogin(pa_UnparseContext *u, const pa_Externlogin *e, bool create) {
    if (e == nullptr) fail(u);
    unp_put_identifier(u, e->login);
    unp_put_token(u, PA_KW_TO);
    unp_put_identifier(u, e->server);
    if (!create || e->remote_login == nullptr) return;
    words(u, {PA_KW_REMOTE, PA_KW_LOGIN});
    unp_put_identifier(u, e->remote_login);
    if (e->password == nullptr) return;
    // The node's type must be checked before the cast, since static_cast does not verify that the
    // node really is a constant.
    if (e->password->type != E_STRING) fail(u);
    const pa_Constant *c = static_cast<const pa_Constant *>(e->password);
    words(u, {PA_KW_IDENTIFIED, PA_KW_BY});
    // This test comes first so that neither the password nor its encrypted bytes reach other text.
    // The word ENCRYPTED is left out with them, and an encrypted password looks the same as a
    // plain one.
    if (!stored(u)) {
        unp_put_string_literal(u, REDACTED, sizeof REDACTED - 1);
    } else if (e->encrypted) {
        unp_put_token(u, PA_KW_ENCRYPTED);
        // Encrypted bytes may include zeros, so they are written as binary with the stored length
        // and are not treated as a terminated string.
        unp_put_binary(u, reinterpret_cast<const uint8_t *>(c->text), c->text_len);
    } else {
        unp_put_string_literal(u, c->text, c->text_len);
    }
}

// ---- Java in the database ------------------------------------------------------------

// A class name: its parts joined by ".", "*" as itself.
void class_name(pa_UnparseContext *u, const pa_List *parts) {
    if (parts == nullptr) fail(u);
    for (const pa_List *p = parts; p != nullptr; p = p->next) {
        const char *part = static_cast<const char *>(p->item);
        if (part == nullptr) fail(u);
        // Only a part that is exactly "*" is a wildcard. It is written as a bare word because the
        // identifier printer would treat it as a name. The parts com, acme and * come out as
        // com.acme.* with a dot after each part but the last.
        if (strcmp(part, "*") == 0) unp_put_word(u, part, 1);
        else unp_put_identifier(u, part);
        if (p->next != nullptr) unp_put_dot(u);
    }
}

// A list of lists: each item is itself the list of parts of one class name. The comma goes out
// only when another item follows, and an empty list prints nothing.
void class_names(pa_UnparseContext *u, const pa_List *names) {
    for (const pa_List *l = names; l != nullptr; l = l->next) {
        class_name(u, static_cast<const pa_List *>(l->item));
        if (l->next != nullptr) unp_put_token(u, ',');
    }
}

// Prints the mode, then what is installed, then where it comes from. With neither an EJB nor a jar
// the middle part is empty, and the statement goes straight from NEW or UPDATE to FROM.
void install_java(pa_UnparseContext *u, const pa_InstallJava *j) {
    if (j == nullptr) fail(u);
    unp_put_token(u, j->mode ? PA_KW_UPDATE : PA_KW_NEW);
    // The EJB form is tested first and requires a jar name: literal() fails if it is null.
    // EXTERNAL, COMPONENT and ONLY belong to the JAR form and are not printed for an EJB.
    if (j->ejb) {
        unp_put_token(u, PA_KW_EJB);
        literal(u, j->jar);
    } else if (j->jar != nullptr) {
        if (j->external) unp_put_token(u, PA_KW_EXTERNAL);
        unp_put_token(u, PA_KW_JAR);
        literal(u, j->jar);
        if (j->component) unp_put_token(u, PA_KW_COMPONENT);
        if (j->only != nullptr) {
            unp_put_token(u, PA_KW_ONLY);
            class_names(u, j->only);
        }
    }
    unp_put_token(u, PA_KW_FROM);
    // A file takes precedence and is marked by the word FILE. Otherwise the expression supplies
    // the contents and must be present, so a record with neither fails.
    if (j->file != nullptr) {
        unp_put_token(u, PA_KW_FILE);
        unp_expression(u, j->file);
    } else {
        expression_value(u, j->expression);
    }
}

void remove_java(pa_UnparseContext *u, const pa_JavaObjects *j) {
    if (j == nullptr || j->names == nullptr) fail(u);
    // The kind also decides what the items of the names list are: part lists for classes and
    // packages, interned text for jars and EJBs. The casts rest on that, so a new kind has to join
    // the branch that matches its items.
    switch (j->kind) {
    case PA_JAVA_CLASS:
    case PA_JAVA_PACKAGE:
        unp_put_token(u, j->kind == PA_JAVA_CLASS ? PA_KW_CLASS : PA_KW_PACKAGE);
        class_names(u, j->names);
        break;
    case PA_JAVA_JAR:
    case PA_JAVA_EJB:
        unp_put_token(u, j->kind == PA_JAVA_JAR ? PA_KW_JAR : PA_KW_EJB);
        for (const pa_List *l = j->names; l != nullptr; l = l->next) {
            literal(u, static_cast<const char *>(l->item));
            if (l->next != nullptr) unp_put_token(u, ',');
        }
        break;
    default: fail(u);
    }
    if (j->retain) words(u, {PA_KW_RETAIN, PA_KW_CLASSES});
}

}  // namespace

// Prints the body of one statement and returns true if its kind is known. The kind alone
// determines the type behind the untyped record pointer, so each case must cast to the type that
// its builder stored. The leading words are not written here: CREATE DATABASE starts at the file
// name. A bad record leaves through fail() and does not return false.
bool unp_utility(pa_UnparseContext *u, const pa_Statement *s) {
    const void *r = s->record;
    switch (s->kind) {
    case PA_KIND_SET_OPTION: set_option(u, static_cast<const pa_OptionSetting *>(r)); return true;
    case PA_KIND_SETUSER: setuser(u, static_cast<const pa_SetUser *>(r)); return true;
    case PA_KIND_DROP_CONNECTION:
        if (r == nullptr) fail(u);
        unp_put_int32(u, static_cast<const pa_DropConnection *>(r)->number);
        return true;
    case PA_KIND_VALIDATE: validate(u, static_cast<const pa_Validate *>(r)); return true;
    case PA_KIND_REORGANIZE: reorganize(u, static_cast<const pa_Reorganize *>(r)); return true;
    case PA_KIND_ALTER_CACHE: alter_cache(u, static_cast<const pa_AlterCache *>(r)); return true;
    case PA_KIND_ATTACH_TRACING: attach_tracing(u, static_cast<const pa_AttachTracing *>(r)); return true;
    case PA_KIND_DETACH_TRACING:
        if (r == nullptr) fail(u);
        words(u, {static_cast<const pa_DetachTracing *>(r)->save ? PA_KW_WITH : PA_KW_WITHOUT, PA_KW_SAVE});
        return true;
    case PA_KIND_REFRESH_TRACING_LEVEL: unp_put_token(u, PA_KW_LEVEL); return true;
    case PA_KIND_CALIBRATE: calibrate(u, static_cast<const pa_Calibrate *>(r)); return true;
    case PA_KIND_CREATE_MESSAGE: message(u, static_cast<const pa_MessageDefinition *>(r), true); return true;
    case PA_KIND_DROP_MESSAGE: message(u, static_cast<const pa_MessageDefinition *>(r), false); return true;
    case PA_KIND_STOP_ENGINE:
    case PA_KIND_STOP_DATABASE: {
        const pa_StopDatabase *d = static_cast<const pa_StopDatabase *>(r);
        // A name must be present for STOP DATABASE and absent for STOP ENGINE. The comparison
        // fails both mismatches at once: a database stop without a name, and an engine stop with
        // one.
        if (d == nullptr || (s->kind == PA_KIND_STOP_DATABASE) != (d->name != nullptr)) fail(u);
        if (d->name != nullptr) unp_put_identifier(u, d->name);
        if (d->unconditionally) unp_put_token(u, PA_KW_UNCONDITIONALLY);
        return true;
    }
    case PA_KIND_CREATE_DATABASE: {
        const pa_CreateDatabase *d = static_cast<const pa_CreateDatabase *>(r);
        if (d == nullptr) fail(u);
        literal(u, d->file);
        database_options(u, d->options);
        return true;
    }
    case PA_KIND_ALTER_DATABASE_MODIFY: {
        const pa_CreateDatabase *d = static_cast<const pa_CreateDatabase *>(r);
        if (d == nullptr) fail(u);
        literal(u, d->file);
        unp_put_token(u, PA_KW_MODIFY);
        database_options(u, d->options);
        return true;
    }
    case PA_KIND_ALTER_DATABASE_UPGRADE: {
        // Uses the same record as CREATE DATABASE and MODIFY, but the upgrade form names no file,
        // so only the options are read.
        const pa_CreateDatabase *d = static_cast<const pa_CreateDatabase *>(r);
        if (d == nullptr) fail(u);
        unp_put_token(u, PA_KW_UPGRADE);
        database_options(u, d->options);
        return true;
    }
    case PA_KIND_ALTER_DATABASE_SET_IDENTITY:
        words(u, {PA_KW_SET, PA_KW_IDENTITY});
        // The record is the interned text itself and not a structure. No null test is needed in
        // front, as literal() makes it.
        literal(u, static_cast<const char *>(r));
        return true;
    case PA_KIND_ALTER_DATABASE_REMOVE_JAVA: words(u, {PA_KW_REMOVE, PA_KW_JAVA}); return true;
    case PA_KIND_ALTER_DATABASE_FORCE_START:
        // The record is the name itself, here printed as an identifier, so the null test has to be
        // made in this case.
        if (r == nullptr) fail(u);
        unp_put_identifier(u, static_cast<const char *>(r));
        words(u, {PA_KW_FORCE, PA_KW_START});
        return true;
    case PA_KIND_ALTER_DATABASE_PARTNER_FAILOVER: words(u, {PA_KW_SET, PA_KW_PARTNER, PA_KW_FAILOVER}); return true;
    case PA_KIND_DROP_DATABASE: {
        const pa_DropDatabase *d = static_cast<const pa_DropDatabase *>(r);
        if (d == nullptr) fail(u);
        literal(u, d->file);
        // The key is optional. If there is one, the clause appears in any text, with the
        // placeholder where the key may not be shown.
        if (d->key != nullptr) {
            unp_put_token(u, PA_KW_KEY);
            secret(u, d->key);
        }
        return true;
    }
    case PA_KIND_CREATE_DECRYPTED_FILE: encrypted_file(u, static_cast<const pa_EncryptedFile *>(r), false); return true;
    case PA_KIND_CREATE_ENCRYPTED_FILE: encrypted_file(u, static_cast<const pa_EncryptedFile *>(r), true); return true;
    case PA_KIND_BACKUP_DATABASE:
        if (r == nullptr) fail(u);
        backup_options(u, static_cast<const pa_Backup *>(r)->options);
        return true;
    case PA_KIND_RESTORE_DATABASE: {
        const pa_Restore *x = static_cast<const pa_Restore *>(r);
        if (x == nullptr) fail(u);
        expression_value(u, x->archive);
        backup_options(u, x->options);
        return true;
    }
    case PA_KIND_START_DATABASE: start_database(u, static_cast<const pa_StartDatabase *>(r)); return true;
    case PA_KIND_CREATE_SERVER: {
        const pa_Server *v = static_cast<const pa_Server *>(r);
        if (v == nullptr) fail(u);
        unp_put_identifier(u, v->name);
        unp_put_token(u, PA_KW_CLASS);
        literal(u, v->server_class);
        unp_put_token(u, PA_KW_USING);
        literal(u, v->connection);
        if (v->read_only) words(u, {PA_KW_READ, PA_KW_ONLY});
        return true;
    }
    case PA_KIND_DROP_SERVER:
        if (r == nullptr) fail(u);
        unp_put_identifier(u, static_cast<const pa_Server *>(r)->name);
        return true;
    case PA_KIND_ALTER_SERVER: alter_server(u, static_cast<const pa_AlterServer *>(r)); return true;
    case PA_KIND_CREATE_EXTERNLOGIN: externlogin(u, static_cast<const pa_Externlogin *>(r), true); return true;
    case PA_KIND_DROP_EXTERNLOGIN: externlogin(u, static_cast<const pa_Externlogin *>(r), false); return true;
    case PA_KIND_CREATE_REMOTE_TYPE:
    case PA_KIND_ALTER_REMOTE_TYPE:
    case PA_KIND_DROP_REMOTE_TYPE: {
        const pa_RemoteType *t = static_cast<const pa_RemoteType *>(r);
        if (t == nullptr) fail(u);
        unp_put_token(u, PA_KW_TYPE);
        unp_put_identifier(u, t->name);
        // The three statements share one printer, and the address is printed whenever the record
        // has one; a record without an address ends after the type name.
        if (t->address != nullptr) {
            unp_put_token(u, PA_KW_ADDRESS);
            unp_expression(u, t->address);
        }
        return true;
    }
    case PA_KIND_INSTALL_JAVA: install_java(u, static_cast<const pa_InstallJava *>(r)); return true;
    case PA_KIND_REMOVE_JAVA: remove_java(u, static_cast<const pa_JavaObjects *>(r)); return true;
    // Kinds not handled above are offered to the other printers in turn. The first that returns
    // true ends the search, and false from all three tells the caller that none of them knows the
    // statement.
    default: return unp_settings(u, s) || unp_events(u, s) || unp_replication(u, s);
    }
}
