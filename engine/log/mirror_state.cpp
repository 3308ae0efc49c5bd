// The mirror state record's names and the `.mirror_state` file.
#include "engine/log/mirror_state.h"

#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include "utils/config/inifile.h"

namespace {

// Keeps a small text record per database of which server owns it and in what state, and turns it
// back into a role for whichever server asks. The name functions form the vocabulary: Write stores
// what they print, and Read parses it back, ignoring case and taking null as an empty name. Each
// store method takes the store's lock around its use of the shared file object, opening and
// closing it within that hold. Roles are not stored; Read derives them from the Owner key and the
// asker.
bool same_name(const char *a, const char *b) { return strcasecmp(a ? a : "", b ? b : "") == 0; }

// Reads an unsigned decimal 64-bit number; false for anything else.
bool read_u64(const char *text, uint64_t *out) {
    if (!text || !*text) return false;
    uint64_t v = 0;
    for (const char *p = text; *p; ++p) {
        if (*p < '0' || *p > '9') return false;
        const uint64_t d = uint64_t(*p - '0');
        // Tests before multiplying, so v * 10 + d cannot wrap. With v = 1844674407370955161, d = 5
        // passes and gives UINT64_MAX, while d = 6 lowers the limit to 1844674407370955160 and is
        // refused.
        if (v > (UINT64_MAX - d) / 10) return false;
        v = v * 10 + d;
    }
    *out = v;
    return true;
}

// Closes the file when the block is left. In Write that block ends before the unlock, so the close
// still happens under the store's lock.
struct FileScope {
    explicit FileScope(c_cfg_inifile *f) : file(f) {}
    ~FileScope() { file->close(); }
    c_cfg_inifile *file;
};

}  // namespace

bool mirror_state_equal(const MirrorStateRecord &a, const MirrorStateRecord &b) {
    return a.role == b.role && a.state == b.state && a.synchronous == b.synchronous && a.full_page == b.full_page &&
           a.yielding == b.yielding && a.sequence == b.sequence;
}

const char *mirror_role_name(int role) {
    switch (role) {
    case MIRROR_ROLE_UNKNOWN: return "unknown";
    case MIRROR_ROLE_UNDETERMINED: return "can't determine";
    case MIRROR_ROLE_PRIMARY: return "primary";
    case MIRROR_ROLE_MIRROR: return "mirror";
    default: return "invalid";
    }
}

const char *mirror_state_name(int state) {
    switch (state) {
    case MIRROR_STATE_SYNCHRONIZING: return "synchronizing";
    case MIRROR_STATE_SYNCHRONIZED: return "synchronized";
    case MIRROR_STATE_DISCONNECTED: return "disconnected";
    default: return "unknown";
    }
}

int mirror_state_from_name(const char *name) {
    for (int s : {MIRROR_STATE_SYNCHRONIZING, MIRROR_STATE_SYNCHRONIZED, MIRROR_STATE_DISCONNECTED})
        if (same_name(name, mirror_state_name(s))) return s;
    // 0 matches no state constant, so a record holding it prints as "unknown".
    return 0;
}

const char *mirror_mode_name(const MirrorStateRecord &r) {
    // The synchronous flag wins: full_page counts only when synchronous is not 1.
    if (r.synchronous == 1) return "synchronous";
    return r.full_page == 1 ? "asyncfullpage" : "asynchronous";
}

void mirror_mode_read(const char *name, MirrorStateRecord *r) {
    r->synchronous = 1;
    r->full_page = 0;
    if (same_name(name, "asynchronous")) {
        r->synchronous = 0;
    } else if (same_name(name, "asyncfullpage")) {
        r->synchronous = 0;
        r->full_page = 1;
    }
}

const char *mirror_state_describe(MirrorStateRecord *r) {
    // The longest valid text, with a 20-digit sequence, stays under 100 characters, well within
    // the 200 of the field.
    snprintf(r->text, sizeof r->text, "role=%s, state=%s, sequence=%" PRIu64 ", yielding=%s", mirror_role_name(r->role),
             mirror_state_name(r->state), r->sequence, r->yielding ? "yes" : "no");
    return r->text;
}

std::string mirror_state_path(const char *given, const char *server) {
    // Never empty, because the default ends in a fixed suffix, so path[0] below is a real
    // character. Server "a1" started in /srv gives "/srv/a1.mirror_state".
    std::string path = given && *given ? given : std::string(server ? server : "") + ".mirror_state";
    if (path[0] == '/') return path;
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd)) return path;
    return std::string(cwd) + "/" + path;
}

MirrorStateStore::MirrorStateStore(const char *path, const char *server)
    : path_(path ? path : ""), server_(server ? server : ""),
      file_(new c_cfg_inifile(path_.c_str(), true, 0, false, 0, nullptr)) {}

MirrorStateStore::~MirrorStateStore() { delete file_; }

bool MirrorStateStore::CheckWritable() {
    tsk_lock(&lock_);
    const bool ok = file_->open_for_update();
    file_->close();
    tsk_unlock(&lock_);
    return ok;
}

bool MirrorStateStore::Read(const char *database, const char *asker, MirrorStateRecord *out, bool owner) {
    MirrorStateRecord r;
    const bool asker_is_me = same_name(asker, server_.c_str());
    bool rewrite = false;
    tsk_lock(&lock_);
    c_cfg_section *s = nullptr;
    if (file_->open_for_read()) {
        s = file_->get_section(database);
        file_->close();
    } else {
        rewrite = true;
    }
    tsk_unlock(&lock_);
    if (!s) {
        rewrite = true;
    } else {
        const char *owner_name = s->get_value("Owner");
        if (!owner_name) rewrite = true;
        // The owner flag overrides whatever the file says. Otherwise the asker is primary only if
        // Owner holds its own name.
        if (owner || (owner_name && *owner_name && same_name(owner_name, asker))) {
            r.role = MIRROR_ROLE_PRIMARY;
        } else if (!same_name(owner_name, kMirrorOwnerPartner)) {
            // Owner names neither the asker nor the partner marker: another asker is taken as the
            // mirror, while this server's own role stays open until the check below.
            r.role = asker_is_me ? MIRROR_ROLE_UNKNOWN : MIRROR_ROLE_MIRROR;
        } else {
            // The marker means this server's partner is primary, so the answer flips with the
            // asker.
            r.role = asker_is_me ? MIRROR_ROLE_MIRROR : MIRROR_ROLE_PRIMARY;
        }
        const char *state = s->get_value("State");
        const char *mode = s->get_value("Mode");
        const char *sequence = s->get_value("Sequence");
        const char *yielding = s->get_value("Yielding");
        if (!state || !mode || !sequence || !yielding) rewrite = true;
        if (state) r.state = mirror_state_from_name(state);
        if (mode) mirror_mode_read(mode, &r);
        uint64_t seq = 0;
        // An unreadable number leaves the default sequence of 1, and only a missing key asks for a
        // rewrite.
        if (read_u64(sequence, &seq)) r.sequence = seq;
        r.yielding = same_name(yielding, "Yes") ? 1 : 0;
        file_->free_section(s);
    }
    // With no usable owner on file, this server starts as primary and synchronizing, replacing any
    // state read above. Another asker keeps the unknown role.
    if (r.role == MIRROR_ROLE_UNKNOWN && asker_is_me) {
        r.role = MIRROR_ROLE_PRIMARY;
        r.state = MIRROR_STATE_SYNCHRONIZING;
    }
    mirror_state_describe(&r);
    *out = r;
    return rewrite;
}

bool MirrorStateStore::Write(const char *database, const char *server, const MirrorStateRecord &record, bool arbiter) {
    tsk_lock(&lock_);
    bool ok = file_->open_for_update();
    if (ok) {
        FileScope scope(file_);
        c_cfg_section *s = file_->get_section(database);
        if (!s) s = new c_cfg_section(database);
        // On the arbiter both partners are foreign, so the marker would be ambiguous; the real
        // server name is stored instead.
        const bool about_other = !arbiter && !same_name(server, server_.c_str());
        const char *owner = s->get_value("Owner");
        std::string new_owner = owner ? owner : "";
        if (record.role == MIRROR_ROLE_PRIMARY) {
            // Ownership is cleared only if the reporting server held it. A mirror's report
            // therefore leaves another server's entry in place.
            new_owner = about_other ? kMirrorOwnerPartner : (server ? server : "");
        } else if ((owner && same_name(owner, server)) || (about_other && same_name(owner, kMirrorOwnerPartner))) {
            new_owner.clear();
        }
        ok = s->set_value("Owner", new_owner.c_str()) && s->set_value("State", mirror_state_name(record.state)) &&
             s->set_value("Mode", mirror_mode_name(record)) && s->set_value("Yielding", record.yielding ? "Yes" : "No");
        uint64_t stored = 0;
        // A missing or unreadable stored number is replaced too. With 7 stored, a record of 5
        // updates the other keys but keeps 7.
        if (ok && (!read_u64(s->get_value("Sequence"), &stored) || record.sequence > stored)) {
            char text[24];
            snprintf(text, sizeof text, "%" PRIu64, record.sequence);
            ok = s->set_value("Sequence", text);
        }
        // Skipped once a set_value has failed, so a half-filled section is not put back.
        ok = ok && file_->put_section(s);
        file_->free_section(s);
    }
    tsk_unlock(&lock_);
    return ok;
}
