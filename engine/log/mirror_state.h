// The state of a mirrored database as each server records it: the state
// record (role, state, mode, yielding, role sequence), its printed names,
// and the `.mirror_state` file that keeps one section per database for
// every mirrored database of the server and for the databases it
// arbitrates.
//
// The file is an ini file (utils/config/inifile.h): every update rewrites
// it into a new file that is synced and renamed over the old one, under a
// lockf lock held from the open to the close, so a crash leaves the old or
// the new text and never a torn one, and two processes never interleave
// their updates. The role sequence of a section only grows: a write with a
// smaller or equal sequence leaves the stored one.
#pragma once
#include <stdint.h>

#include <string>

#include "utils/tasking/light_lock.h"

class c_cfg_inifile;

enum : int {
    MIRROR_ROLE_UNKNOWN = 0,
    MIRROR_ROLE_UNDETERMINED = 1,  // can't determine (the peer was not reached)
    MIRROR_ROLE_PRIMARY = 2,
    MIRROR_ROLE_MIRROR = 3,
};
enum : int {
    MIRROR_STATE_SYNCHRONIZING = 1,
    MIRROR_STATE_SYNCHRONIZED = 2,
    MIRROR_STATE_DISCONNECTED = 4,
};

struct MirrorStateRecord {
    char text[200] = {};  // the description line, made by mirror_state_describe
    int32_t role = MIRROR_ROLE_UNKNOWN;
    int32_t state = MIRROR_STATE_SYNCHRONIZING;
    int32_t synchronous = 1;
    int32_t full_page = 0;
    int32_t yielding = 0;
    uint64_t sequence = 1;
};

// Equal in every field but the description.
bool mirror_state_equal(const MirrorStateRecord &a, const MirrorStateRecord &b);

// "unknown", "can't determine", "primary", "mirror"; any other "invalid".
const char *mirror_role_name(int role);
// "synchronizing", "synchronized", "disconnected"; any other "unknown".
const char *mirror_state_name(int state);
// The state number of a name (case-insensitive); an unknown name is 0.
int mirror_state_from_name(const char *name);
// "synchronous", "asyncfullpage" or "asynchronous".
const char *mirror_mode_name(const MirrorStateRecord &r);
// Sets the two mode flags from a mode name (case-insensitive); an unknown
// name means synchronous.
void mirror_mode_read(const char *name, MirrorStateRecord *r);
// Fills r->text with "role=%s, state=%s, sequence=%llu, yielding=%s" and
// answers it.
const char *mirror_state_describe(MirrorStateRecord *r);

// Owner written by a partner that is not primary itself.
constexpr const char *kMirrorOwnerPartner = "<partner>";

class MirrorStateStore {
public:
    // path: the state file; server: this server's name.
    MirrorStateStore(const char *path, const char *server);
    ~MirrorStateStore();
    MirrorStateStore(const MirrorStateStore &) = delete;
    MirrorStateStore &operator=(const MirrorStateStore &) = delete;

    // Whether the file can be opened for update (made when missing).
    bool CheckWritable();

    // The record the file gives the asking server for the database: see
    // the README (roles by Owner and asker). True when the file needs a
    // rewrite (it could not be opened, or the section or a key is missing).
    bool Read(const char *database, const char *asker, MirrorStateRecord *out, bool owner);

    // Records the state of the database reported by `server` (this server,
    // its partner, or on the arbiter a partner: arbiter set). False when
    // the file could not be written.
    bool Write(const char *database, const char *server, const MirrorStateRecord &record, bool arbiter);

    const std::string &path() const { return path_; }
    const std::string &server() const { return server_; }

private:
    std::string path_;
    std::string server_;
    c_cfg_inifile *file_;
    LightLock lock_ = 0;
};

// The default state file: the server name followed by ".mirror_state" in
// the current directory; a relative path made absolute against it.
std::string mirror_state_path(const char *given, const char *server);
