// BACKUP and RESTORE parameters from their option lists. Every refusal is
// raised before anything of the statement has run, so a statement either
// holds a consistent set of parameters or has done nothing.
#include "engine/log/backup_statement.h"

#include <stdlib.h>

#include "engine/log/undo_log.h"
#include "engine/parser/utility_builders.h"
#include "engine/request/connection.h"
#include "engine/request/request_error.h"
#include "engine/server/collations.h"
#include "engine/server/database.h"
#include "engine/server/server_object.h"
#include "engine/values/user_def.h"
#include "utils/locale/converters.h"

#include <vector>

namespace {

// Always answers false, so a caller can raise the error and refuse in one step with "return
// bad_backup_option();".
bool bad_backup_option() {
    err_raise_syntax("backup option");
    return false;
}
bool bad_restore_option() {
    err_raise_syntax("restore option");
    return false;
}

// The text of an option's value node in the server character set; false
// when it has none or it cannot be converted.
bool value_text(Connection *c, const pa_Node *node, const CharsetDef *db_charset, std::string *out) {
    // A missing node and a failed evaluation both answer false without raising anything here; the
    // builders turn that into their syntax error.
    if (!node) return false;
    char *t = c->ExpressionToText(node);
    if (!t) return false;
    // The text is copied first so that the evaluated buffer can be freed at once, before the
    // conversion, which has several ways to fail.
    const std::string text = t;
    Connection::FreeMemory(t);
    return backup_text_to_server(db_charset, text, out);
}

}  // namespace

// Brings a text from the database's character set into the server's. Where either set is unknown,
// both are the same or the text is empty, the bytes pass through unchanged. On false *out may
// already hold a rejected text, so callers must not use it.
bool backup_text_to_server(const CharsetDef *db_charset, const std::string &in, std::string *out) {
    const CharsetDef *server = srv_charset();
    if (!db_charset || !server || db_charset == server || in.empty()) {
        *out = in;
        return true;
    }
    CSConverter conv;
    // The set converted to comes first, the set converted from second; swapping them would convert
    // the wrong way round.
    if (!conv.Init(&cs_context(), server, db_charset)) return false;
    // A character takes at most four bytes in any server character set.
    std::vector<uint8_t> converted(4 * in.size() + 4);
    size_t got = 0;
    // A character with no place in the server's set (substituted, status
    // flags set) or a malformed one is refused, never replaced.
    if (conv.ConvertBuffer(converted.data(), converted.size(), &got, reinterpret_cast<const uint8_t *>(in.data()),
                           in.size()) != kConvDone ||
        (conv->status & (kCsMalformed | kCsUnmappable | kCsTruncated)) != 0)
        return false;
    // Only the first got bytes are text; the rest of the buffer is slack from sizing it for the
    // worst case (10 bytes in reserve 44).
    out->assign(reinterpret_cast<const char *>(converted.data()), got);
    // The texts end at their NUL: a conversion that made one is refused.
    return out->find('\0') == std::string::npos;
}

// Gathers what the option checks need to know of a database, so that they work on plain values.
// log_truncation_block is not filled in here, though the check of TRANSACTION LOG TRUNCATE reads
// it.
BackupDatabaseFacts backup_database_facts(const Database *db) {
    BackupDatabaseFacts f;
    f.charset = db->CharCharset();
    f.analytic = (db->Flags() & DB_FLAG_ANALYTIC) != 0;
    f.has_log = db->logs.redo_log != nullptr;
    f.page_size = db->page_size;
    return f;
}

// Turns a size with its unit into whole pages, rounded down. Units 0 and 1 already count pages, 2
// is bytes, and 3 to 6 scale by 2^10 to 2^40. With 4096-byte pages, 1 of unit 4 gives 1048576 /
// 4096 = 256, while 100 of unit 2 gives 0. An unknown unit or a zero page size also gives 0.
uint32_t backup_max_block_pages(uint64_t n, uint32_t unit, uint32_t page_size) {
    if (page_size == 0) return 0;
    static const uint32_t shifts[] = {0, 0, 0, 10, 20, 30, 40};
    if (unit > 6) return 0;
    uint64_t pages;
    if (unit <= 1) {
        pages = n;
    } else {
        // With a shift of 40 the largest n that fits is 2^24 - 1; anything above it answers the
        // 32-bit maximum instead of wrapping to a small number.
        const uint32_t s = shifts[unit];
        // n * 2^s / page size without overflowing 64 bits.
        if (s && n > (~uint64_t(0) >> s)) return 0xFFFFFFFFu;
        pages = (n << s) / page_size;
    }
    return pages > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(pages);
}

// The feature switch is tested before the authorities, so a disabled BACKUP is refused even to a
// DBA. Either of the two authorities is enough.
bool backup_allowed(const Connection *c) {
    if (srv_feature_disabled(FEATURE_BACKUP, c->IsInternal())) {
        err_raise(ERR_FEATURE_DISABLED, "BACKUP");
        return false;
    }
    if (!c->HasAuthority(USER_AUTH_DBA) && !c->HasAuthority(USER_AUTH_BACKUP)) {
        err_raise_permission(MSG_BACKUP_PERMISSION, "BACKUP");
        return false;
    }
    return true;
}

// Works in two passes, because options may come in any order and many are valid only for an image
// or only for an archive: the first pass settles the mode, the second checks and stores each
// option. On false *p may be partly filled and must be dropped.
bool backup_build_parameters(Connection *c, const pa_BackupOption *options, const BackupDatabaseFacts &db,
                             BackupParameters *p) {
    *p = BackupParameters();
    for (const pa_BackupOption *o = options; o; o = o->next) {
        if (o->kind == PA_BACKUP_DIRECTORY) {
            // DIRECTORY needs the mode still unset, so it can appear once and never together with
            // TO. TO refuses only the image mode, so it may repeat, each adding a device in the
            // second pass.
            if (p->mode != BACKUP_MODE_NONE || db.analytic) return bad_backup_option();
            p->mode = BACKUP_MODE_IMAGE;
        } else if (o->kind == PA_BACKUP_TO) {
            if (p->mode == BACKUP_MODE_IMAGE) return bad_backup_option();
            p->mode = BACKUP_MODE_ARCHIVE;
        }
    }
    if (p->mode == BACKUP_MODE_NONE) return bad_backup_option();
    const bool image = p->mode == BACKUP_MODE_IMAGE, archive = !image;
    const bool log_ok = db.has_log && !db.analytic;
    for (const pa_BackupOption *o = options; o; o = o->next) {
        const uint32_t v = uint32_t(o->values[0]);
        switch (o->kind) {
        case PA_BACKUP_DIRECTORY:
            if (!value_text(c, o->value, db.charset, &p->target)) return bad_backup_option();
            break;
        case PA_BACKUP_TO: {
            BackupDevice d;
            if (!value_text(c, o->value, db.charset, &d.text)) return bad_backup_option();
            d.size = uint32_t(o->values[0]);
            d.stacker = uint32_t(o->values[1]);
            p->devices.push_back(d);
            break;
        }
        case PA_BACKUP_CRC:
            if (!archive) return bad_backup_option();
            p->crc = v ? 1 : 0;
            break;
        case PA_BACKUP_ATTENDED:
            if (!archive) return bad_backup_option();
            p->attended = v ? 1 : 0;
            break;
        case PA_BACKUP_HISTORY: p->history = v ? 1 : 0; break;
        case PA_BACKUP_BLOCK_FACTOR:
            if (!archive) return bad_backup_option();
            p->block_factor = v;
            break;
        case PA_BACKUP_FULL:
        case PA_BACKUP_INCREMENTAL:
        case PA_BACKUP_INCREMENTAL_SINCE_FULL:
            if (!archive) return bad_backup_option();
            // Relies on the three option kinds being consecutive and in the same order as the
            // backup kinds counted from 0.
            p->kind = uint8_t(o->kind - PA_BACKUP_FULL);
            break;
        case PA_BACKUP_DBFILE_ONLY:
            // DBFILE ONLY and LOG ONLY each test for the other, so the pair is refused in
            // whichever order it is written.
            if (db.analytic || p->kind == BACKUP_KIND_LOG_ONLY) return bad_backup_option();
            p->kind = BACKUP_KIND_DBFILES;
            break;
        case PA_BACKUP_LOG_ONLY:
            if (!log_ok || p->kind == BACKUP_KIND_DBFILES) return bad_backup_option();
            p->kind = BACKUP_KIND_LOG_ONLY;
            break;
        case PA_BACKUP_LOG_RENAME:
            if (!log_ok || p->rename) return bad_backup_option();
            p->rename = 1;
            break;
        case PA_BACKUP_LOG_RENAME_MATCH:
            // RENAME MATCH sets rename as well, so it cannot be joined with plain RENAME or
            // repeated. It excludes TRUNCATE from both sides, here and through the match test
            // there; plain RENAME with TRUNCATE passes.
            if (!log_ok || p->rename || p->truncate) return bad_backup_option();
            p->rename = 1;
            p->match = 1;
            break;
        case PA_BACKUP_LOG_TRUNCATE:
            if (!log_ok || p->truncate || p->match || db.log_truncation_block != 0) return bad_backup_option();
            p->truncate = 1;
            break;
        case PA_BACKUP_WAIT_BEFORE_START:
            if (db.analytic) return bad_backup_option();
            p->wait_before_start = 1;
            break;
        case PA_BACKUP_WAIT_AFTER_END:
            if (db.analytic) return bad_backup_option();
            p->wait_after_end = 1;
            break;
        case PA_BACKUP_COMMENT:
            if (!backup_text_to_server(db.charset, o->text2 ? o->text2 : (o->text ? o->text : ""), &p->comment))
                return bad_backup_option();
            break;
        case PA_BACKUP_ON_EXISTING_ERROR:
            if (!image) return bad_backup_option();
            p->on_existing_error = 1;
            break;
        case PA_BACKUP_CHECKPOINT_LOG:
            // CKPT_LOG_RECOVER serves as the upper bound and so must remain the highest of the
            // checkpoint log values.
            if (v > CKPT_LOG_RECOVER) return bad_backup_option();
            p->checkpoint_log = v;
            break;
        case PA_BACKUP_AUTO_TUNE: p->auto_tune_writers = v ? 1 : 0; break;
        case PA_BACKUP_MAX_BLOCK:
            // The unit is in the low 16 bits of the second value; the upper bits are masked off.
            p->max_block_pages =
                backup_max_block_pages(uint32_t(o->values[0]), uint32_t(o->values[1]) & 0xFFFF, db.page_size);
            break;
        case PA_BACKUP_MAX_PARALLEL: p->max_parallel_read = v; break;
        default: return bad_backup_option();
        }
    }
    // Tested after the loop, once both wait options are known. A connection without an undo log
    // counts as having no changes.
    if ((p->wait_before_start || p->wait_after_end) && c->undo_log && c->undo_log->HasChanges()) {
        err_raise(ERR_WAIT_WITH_CHANGES);
        return false;
    }
    return true;
}

// Checks pairs that the builder lets through, on the finished parameters, so the order of the
// options no longer matters. If both rename and truncate are set, the error names the rename.
bool backup_image_combination_ok(const BackupParameters &p) {
    if (p.kind == BACKUP_KIND_DBFILES && (p.rename || p.truncate)) {
        err_raise2(ERR_BACKUP_COMBINATION, "DBFILE ONLY", p.rename ? "TRANSACTION LOG RENAME" : "TRANSACTION LOG TRUNCATE");
        return false;
    }
    if (p.wait_before_start && p.checkpoint_log == CKPT_LOG_COPY) {
        err_raise2(ERR_BACKUP_COMBINATION, "WAIT BEFORE START", "WITH CHECKPOINT LOG COPY");
        return false;
    }
    return true;
}

// Who may restore depends on the server's utility command level: everyone, DBA holders, or
// connections to the utility database whatever their authorities. Without a current server the
// level counts as ALL; a level matching none of the three is refused, since ok starts false.
bool restore_allowed(const Connection *c) {
    if (srv_feature_disabled(FEATURE_RESTORE, c->IsInternal())) {
        err_raise(ERR_FEATURE_DISABLED, "RESTORE");
        return false;
    }
    const Server *s = srv_current();
    const int level = s ? s->utility_command_level : SRV_LEVEL_ALL;
    bool ok = false;
    if (level == SRV_LEVEL_ALL)
        ok = true;
    else if (level == SRV_LEVEL_DBA)
        ok = c->HasAuthority(USER_AUTH_DBA);
    else if (level == SRV_LEVEL_UTILITY_DB)
        ok = c->database && c->database->utility;
    if (!ok) err_raise_permission(MSG_RESTORE_PERMISSION, "RESTORE");
    return ok;
}

// One pass is enough here, as no option's validity depends on another. The archive name must be
// present and not empty, and at least one source must follow.
bool restore_build_parameters(Connection *c, const pa_Node *archive, const pa_BackupOption *options,
                              RestoreParameters *p, const CharsetDef *db_charset) {
    *p = RestoreParameters();
    if (!archive || !value_text(c, archive, db_charset, &p->file_name) || p->file_name.empty())
        return bad_restore_option();
    for (const pa_BackupOption *o = options; o; o = o->next) {
        switch (o->kind) {
        case PA_BACKUP_FROM:
        case PA_BACKUP_FROM_CATALOG: {
            BackupDevice d;
            if (!value_text(c, o->value, db_charset, &d.text)) return bad_restore_option();
            p->sources.push_back(d);
            // One catalog source marks the whole restore as catalog only; a plain FROM beside it
            // does not clear the mark.
            if (o->kind == PA_BACKUP_FROM_CATALOG) p->catalog_only = 1;
            break;
        }
        case PA_BACKUP_RENAME: {
            RestoreRename r;
            // The new name is an expression to evaluate, while the dbspace name is plain text and
            // only needs converting; the rename is stored only if both succeed.
            if (!o->text || !value_text(c, o->value, db_charset, &r.new_name) ||
                !backup_text_to_server(db_charset, o->text, &r.dbspace))
                return bad_restore_option();
            p->renames.push_back(r);
            break;
        }
        case PA_BACKUP_HISTORY: p->history = o->values[0] ? 1 : 0; break;
        case PA_BACKUP_BLOCK_FACTOR: p->block_factor = uint32_t(o->values[0]); break;
        case PA_BACKUP_KEY:
            if (!backup_text_to_server(db_charset, o->text2 ? o->text2 : (o->text ? o->text : ""), &p->key))
                return bad_restore_option();
            break;
        default: return bad_restore_option();
        }
    }
    if (p->sources.empty()) return bad_restore_option();
    return true;
}
