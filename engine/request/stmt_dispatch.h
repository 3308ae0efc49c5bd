// The statement dispatcher: a parsed statement run by the executor family
// of its kind (stmt_kinds.txt, generated into stmt_kinds_gen.h). A kind
// whose executor is not built answers entry 656 (SQLCODE -134, "not
// supported") naming the statement kind. Built here: USE (success when it
// names the connection's database, else -134) and STOP ENGINE (the
// engine-stop level decides who may: "all" anyone, "dba" a DBA, "none"
// nobody, else -121; refused with -211 while other client connections are
// open unless UNCONDITIONALLY; then the stop is asked for with reason 0).
// Errors stay pending on the request for the caller.
#pragma once

#include <stdint.h>

class Connection;
struct pa_Statement;

enum : int {
    STMT_ERR_NOT_SUPPORTED = 656,   // SQLCODE -134
    STMT_ERR_OTHERS_CONNECTED = 590,  // SQLCODE -211
};

// The engine-stop level (setting EngineStopLevel): who may run STOP ENGINE.
enum : int { STMT_STOP_LEVEL_ALL = 0, STMT_STOP_LEVEL_DBA = 1, STMT_STOP_LEVEL_NONE = 2 };
void stmt_set_engine_stop_level(int level);
int stmt_engine_stop_level();

// The name a kind is called by in errors ("CREATE TABLE", "SELECT", ...);
// "statement" for a kind outside the table.
const char *stmt_kind_name(int kind);

// Runs one statement (and the statements chained after it) for the
// connection.
void conn_dispatch_statement(Connection *connection, const pa_Statement *statement);

// What asks the server to stop (installed by the server: its shutdown
// request with the reason); and the count of other client connections.
void stmt_set_stop_hooks(void (*request_stop)(int reason), uint32_t (*client_count)());
