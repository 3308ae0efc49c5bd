// The switches of mirroring: the parameters of a mirrored database (the
// database switch "xp", `MirrorOptions`) and of an arbiter (the server
// switch "xa", `ArbiterOptions`), both written as name=value pairs
// separated by ';' (a value in parentheses or braces may hold ';').
//
// Every peer that connects as partner or to the arbiter pushes or reads
// the state that decides who serves the database, and a partner's log
// pages are replayed: so the switches are refused without an
// authentication text, and the links they name are encrypted unless the
// connection parameters of the peer say otherwise (ENC=none). A text may
// come from an owner-only @file of switches so that it stays out of the
// process list.
#pragma once
#include <stdint.h>

#include <string>
#include <vector>

// Connection parameters of a peer (Partner or Arbiter).
struct MirrorPeerParams {
    std::string text;         // as given, without enclosing brackets
    std::string server;       // ServerName (ENG)
    std::string links;        // CommLinks (LINKS), may be empty: TCP/IP
    std::string encryption;   // Encryption (ENC); empty: TLS
    bool encrypted = true;    // false only when ENC says none
    // The longest wait for a reply on an outgoing connection (the
    // connection's LivenessTimeout, LTO, when positive; else 120 s).
    uint32_t reply_timeout_s = 120;
    bool given() const { return !text.empty(); }
};

struct MirrorOptions {
    std::string authentication;
    MirrorPeerParams partner;
    MirrorPeerParams arbiter;
    std::string mode = "sync";  // "sync", "async" or "page"
    bool force = false;
    std::string log_file;
    uint32_t page_timeout = 5;  // seconds; 0: no page sender
    bool auto_failover = false;
    bool preferred = false;
    bool synchronous() const { return mode == "sync"; }
    bool full_page() const { return mode == "page"; }
};

struct ArbiterDatabase {
    std::string database;
    std::string authentication;
};

struct ArbiterOptions {
    std::vector<ArbiterDatabase> databases;  // paired by position
    std::string log_file;
};

// Message numbers of the refusals.
enum : int { MIRROR_MSG_STATE_FILE = 17891, MIRROR_MSG_ARBITER_PARAMS = 17892 };

// Yes/no values: "yes", "on", "1", "true" / "no", "off", "0", "false"
// (case-insensitive). False for anything else.
bool mirror_read_yes_no(const char *text, bool *out);

// Parses the text of "xp". False with the reason in *error.
bool mirror_options_parse(const char *text, MirrorOptions *out, std::string *error);
// Parses the text of "xa". False with the reason in *error (message 17892).
bool arbiter_options_parse(const char *text, ArbiterOptions *out, std::string *error);

// Compares two authentication texts in time that depends only on their
// lengths, never on where they differ.
bool mirror_auth_equal(const std::string &a, const std::string &b);

// The printable form of the parameters with the authentication masked.
std::string mirror_options_display(const MirrorOptions &o);
