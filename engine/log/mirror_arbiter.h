// The server's side of mirroring that is not one database's: the mirror
// state file object shared by every mirrored database of the server and
// by the databases it arbitrates, and the arbiter (switch "xa"), which
// runs no copy of a database and only answers the partners' status
// questions from its state file and records what they report.
//
// An arbitrated database takes two partner connections ("server1" and
// "server2", whichever is free); a third is refused, and every one must
// bring the database's authentication text (compared in constant time).
#pragma once
#include <stdio.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/log/mirror_link.h"
#include "engine/log/mirror_state.h"

struct ArbitratedDatabase : MirrorOwner {
    std::string database;
    std::string authentication;
    std::shared_ptr<MirrorTrace> trace;
    MirrorStateStore *store = nullptr;
    LightLock lock = 0;
    MirrorServedConnection *server1 = nullptr, *server2 = nullptr;
    MirrorMessageFn message;  // the server's (MirrorServer::message)

    bool Accept(MirrorServedConnection *connection, const std::string &authentication,
                const std::string &peer_name) override;
    int Serve(MirrorServedConnection *connection, const std::vector<MirrorUnit> &request, MirrorWire *reply) override;
    void Dropped(MirrorServedConnection *connection) override;
};

class MirrorServer : public MirrorHost {
public:
    explicit MirrorServer(const std::string &server_name) : server_name_(server_name) {}
    // The arbiter's messages (14766 a partner connected, 14767 its link
    // lost); set before ArbiterSetup. Default: standard error.
    MirrorMessageFn message = [](int, const std::string &text) { fprintf(stderr, "%s\n", text.c_str()); };
    ~MirrorServer() override;

    // At server start: makes the state file object when a path is given,
    // arbiter parameters are given or the server mirrors a database, and
    // checks it can be updated (else message 17891); then parses the
    // arbiter parameters (else 17892) and makes a record per database.
    // False with the message number in *message and the reason in *error.
    bool ArbiterSetup(const char *parameters, const char *state_path, bool mirroring, int *message,
                      std::string *error);
    ArbitratedDatabase *ArbiterFind(const std::string &database);
    void ArbiterShutdown();

    // Owners of served connections that are not arbitrated databases (the
    // mirrored databases' managers), found before the arbitrated ones. An
    // owner removed is called no more: RemoveOwner waits for the calls its
    // served connections have under way, and later ones are not made.
    void AddOwner(const std::string &database, MirrorOwner *owner);
    void RemoveOwner(MirrorOwner *owner);

    bool HasStateFile() override { return store_ != nullptr; }
    MirrorOwner *FindOwner(const std::string &database) override;
    bool Pin(MirrorOwner *owner) override;
    void Unpin(MirrorOwner *owner) override;

    MirrorStateStore *store() const { return store_.get(); }
    const std::string &server_name() const { return server_name_; }

private:
    std::string server_name_;
    std::unique_ptr<MirrorStateStore> store_;
    std::vector<std::unique_ptr<ArbitratedDatabase>> arbitrated_;
    struct Owner {
        std::string database;
        MirrorOwner *owner;
        int pins;  // calls under way
    };
    std::vector<Owner> owners_;
    LightLock lock_ = 0;
    TaskQueue unpinned_ = nullptr;  // RemoveOwner waiting for the calls to end
};
