// The server's mirror state file and the arbiter.
#include "engine/log/mirror_arbiter.h"

#include <strings.h>

#include "engine/log/mirror_options.h"

// The free-slot search and the assignment share one hold of the lock, so two partners connecting
// at once cannot both get the same slot. A wrong authentication text leaves the slots untouched.
// Trace and message are written after the lock is released.
bool ArbitratedDatabase::Accept(MirrorServedConnection *c, const std::string &auth, const std::string &peer) {
    tsk_lock(&lock);
    int slot = !server1 ? 1 : !server2 ? 2 : 0;
    const bool ok = slot != 0 && mirror_auth_equal(auth, authentication);
    if (ok) {
        (slot == 1 ? server1 : server2) = c;
        // Points at the member itself, not at its value: Serve compares this address with &server1
        // to name the link in its trace lines.
        c->owner_slot = slot == 1 ? &server1 : &server2;
    }
    tsk_unlock(&lock);
    // A refusal because both slots are taken is traced as 3, while a failed authentication shows
    // the slot it would have had, 1 or 2.
    if (trace) trace->Line("%s: AcceptConn %s (%d)", database.c_str(), ok ? "succeeded" : "failed", slot ? slot : 3);
    if (ok && message)
        message(MIRROR_MSG_ARBITER_ACCEPTED, "Database \"" + database + "\": the partner " + peer + " connected to this arbiter");
    return ok;
}

// Answers one request through its first unit alone, so the request must hold at least one. Returns
// 0 when served, else an error code. State records are keyed by database and peer name, which
// keeps the two partners' records apart.
int ArbitratedDatabase::Serve(MirrorServedConnection *c, const std::vector<MirrorUnit> &request, MirrorWire *reply) {
    const char *link = c->owner_slot == &server1 ? "server1" : "server2";
    const char *name = mirror_du_name(request[0].code);
    if (trace) trace->Line("< %s,%d,%s", name ? name : "unrecognized", int(request[0].data.size()), link);
    switch (request[0].code) {
    case MDU_GET_STATUS: {
        MirrorStateRecord r;
        store->Read(database.c_str(), c->peer_name.c_str(), &r, false);
        uint8_t block[kMirrorStatusSize];
        // An arbiter has no log of its own, so the position sent is a default one, whose valid
        // flag is false.
        mirror_status_encode(r, MirrorPosition(), block);
        reply->Put(MDU_VALUE_STATUS, block, sizeof block);
        if (trace) trace->Line("> VALUE_STATUS,%s", link);
        return 0;
    }
    case MDU_SET_STATUS: {
        // The size is checked before decoding because the decoder gets only a pointer and could
        // not notice a short block.
        if (request[0].data.size() != kMirrorStatusSize) return MIRROR_ERR_PROTOCOL;
        MirrorStateRecord r;
        MirrorPosition ignored;
        mirror_status_decode(request[0].data.data(), &r, &ignored);
        r.full_page = request[0].data[30] == 1 ? 1 : 0;
        if (!store->Write(database.c_str(), c->peer_name.c_str(), r, true)) return MIRROR_ERR_STATE;
        if (trace) trace->Line("> SUCCESS,%s", link);
        // Success adds nothing to the reply; the return value 0 alone carries it.
        return 0;
    }
    default:
        // The arbiter serves only status questions and reports.
        return MIRROR_ERR_PROTOCOL;
    }
}

// Frees the slot so that the partner can connect again. A connection that Accept refused holds
// neither slot, so dropping it sends no message.
void ArbitratedDatabase::Dropped(MirrorServedConnection *c) {
    tsk_lock(&lock);
    const bool held = server1 == c || server2 == c;
    if (server1 == c) server1 = nullptr;
    if (server2 == c) server2 = nullptr;
    tsk_unlock(&lock);
    if (held && message)
        message(MIRROR_MSG_ARBITER_LINK_LOST,
                "Database \"" + database + "\": the link of the partner " + c->peer_name + " to this arbiter is lost");
}

MirrorServer::~MirrorServer() { ArbiterShutdown(); }

// Parameters that fail to parse leave store_ in place, but no database is arbitrated.
bool MirrorServer::ArbiterSetup(const char *parameters, const char *state_path, bool mirroring, int *message,
                                std::string *error) {
    *message = 0;
    const bool arbiter = parameters && *parameters;
    if ((state_path && *state_path) || arbiter || mirroring) {
        const std::string path = mirror_state_path(state_path, server_name_.c_str());
        store_.reset(new MirrorStateStore(path.c_str(), server_name_.c_str()));
        if (!store_->CheckWritable()) {
            store_.reset();
            *message = MIRROR_MSG_STATE_FILE;
            *error = "the mirror state file " + path + " cannot be opened for update";
            return false;
        }
    }
    if (!arbiter) return true;
    ArbiterOptions o;
    if (!arbiter_options_parse(parameters, &o, error)) {
        *message = MIRROR_MSG_ARBITER_PARAMS;
        return false;
    }
    std::shared_ptr<MirrorTrace> trace = std::make_shared<MirrorTrace>(o.log_file);
    for (const ArbiterDatabase &d : o.databases) {
        std::unique_ptr<ArbitratedDatabase> r(new ArbitratedDatabase);
        r->database = d.database;
        r->authentication = d.authentication;
        r->trace = trace;
        // A borrowed pointer: store_ must not be replaced while entries of arbitrated_ exist.
        r->store = store_.get();
        // The parameter named message hides the member, hence this->. The function is copied here,
        // so a later change of the member does not reach these databases.
        r->message = this->message;
        arbitrated_.push_back(std::move(r));
    }
    return true;
}

// Names match without regard to ASCII case. The pointer stays owned by arbitrated_ and is valid
// until ArbiterShutdown clears the list.
ArbitratedDatabase *MirrorServer::ArbiterFind(const std::string &database) {
    for (auto &r : arbitrated_)
        if (strcasecmp(r->database.c_str(), database.c_str()) == 0) return r.get();
    return nullptr;
}

void MirrorServer::ArbiterShutdown() {
    for (auto &r : arbitrated_)
        if (r->trace) r->trace->Line("Arbiter shutting down");
    arbitrated_.clear();
}

void MirrorServer::AddOwner(const std::string &database, MirrorOwner *owner) {
    tsk_lock(&lock_);
    owners_.push_back({database, owner, 0});
    tsk_unlock(&lock_);
}

void MirrorServer::RemoveOwner(MirrorOwner *owner) {
    tsk_lock(&lock_);
    for (size_t i = 0; i < owners_.size(); ++i)
        if (owners_[i].owner == owner) {
            while (owners_[i].pins > 0) tsk_wait_on_queue(&unpinned_, &lock_);
            owners_.erase(owners_.begin() + long(i));
            break;
        }
    tsk_unlock(&lock_);
}

// The result is not pinned. Between this call and its use the owner may be removed, so a caller
// has to Pin it first and give up when that returns false.
MirrorOwner *MirrorServer::FindOwner(const std::string &database) {
    MirrorOwner *found = nullptr;
    tsk_lock(&lock_);
    for (auto &o : owners_)
        if (strcasecmp(o.database.c_str(), database.c_str()) == 0) {
            found = o.owner;
            break;
        }
    tsk_unlock(&lock_);
    return found ? found : ArbiterFind(database);
}

// Compares addresses without dereferencing the owner, so it can be asked about one that has since
// been removed. Each successful Pin needs one Unpin, or RemoveOwner keeps waiting.
bool MirrorServer::Pin(MirrorOwner *owner) {
    // The arbitrated databases live as long as the server.
    for (auto &r : arbitrated_)
        if (r.get() == owner) return true;
    tsk_lock(&lock_);
    bool found = false;
    for (auto &o : owners_)
        if (o.owner == owner) {
            ++o.pins;
            found = true;
            break;
        }
    tsk_unlock(&lock_);
    return found;
}

// Arbitrated databases are not in owners_, so for them this finds nothing and does nothing, which
// matches Pin not counting them.
void MirrorServer::Unpin(MirrorOwner *owner) {
    tsk_lock(&lock_);
    for (auto &o : owners_)
        if (o.owner == owner && o.pins > 0) {
            // Only the last call to end wakes the waiters: with two pins the first Unpin leaves 1
            // and wakes nobody, the second reaches 0 and does.
            if (--o.pins == 0 && unpinned_) tsk_wake_all(&unpinned_);
            break;
        }
    tsk_unlock(&lock_);
}
