// The page store's services of the worker layer: small forwards to the
// worker context, the server state and the platform's temporary files.
#include "engine/txn/worker_services.h"

#include <string.h>

#include "engine/request/request_context.h"
#include "engine/server/database.h"
#include "engine/server/server.h"
#include "engine/txn/worker_context.h"
#include "utils/messages/msg_catalog.h"
#include "utils/messages/msg_output.h"
#include "utils/unix/console_answers.h"
#include "utils/unix/path_names.h"

namespace {

// Looks up message text for answer_quit. It reports failure when there is no catalog or no room
// for even the terminator, and an empty text also counts as not found.
bool fetch_server_text(void *, int id, char *buffer, size_t size) {
    msg_catalog *catalog = msg_server_catalog();
    if (catalog == nullptr || size == 0) return false;
    // Leaves an empty string in the buffer should the lookup write nothing.
    buffer[0] = '\0';
    return msg_get_text(catalog, uint32_t(id), buffer, size) > 0;
}

}  // namespace

void wrk_store_set_word(uint32_t word) {
    if (WorkerContext *w = wrk_current()) w->store_word = word;
}

uint32_t wrk_store_word() {
    WorkerContext *w = wrk_current();
    // Without a worker this reads 0, the same as a stored 0, so callers can't tell the two apart.
    return w ? w->store_word : 0;
}

uint32_t wrk_engine_status() {
    uint32_t fatal = srv_fatal_status();
    // A recorded fatal status wins over the server state; 715 here means none is recorded.
    if (fatal != 715) return fatal;
    return srv_state() == SRV_STATE_RUNNING ? 715 : 0;
}

int wrk_store_create_temp_file(char *path) { return tmp_name_fill(path); }

void wrk_store_temp_file_name(char *buffer, size_t size, const char *prefix) {
    tmp_name_in_dir(buffer, size, prefix);
}

int wrk_store_classify_answer(const char *text) {
    // Twenty characters plus the terminator.
    char cut[21];
    txt_trim_copy(cut, sizeof cut, text ? text : "");
    msg_text_source source{fetch_server_text, nullptr};
    return answer_quit(source, cut);
}

int wrk_hold_off_checkpoint(Database *db) {
    Connection *c = conn_current();
    return db && c ? db->checkpoint_gate.Hold(c) : 0;
}

int wrk_begin_checkpoint(Database *db) {
    Connection *c = conn_current();
    return db && c ? db->checkpoint_gate.BeginCheckpoint(c) : 0;
}

// The gate is given the connection current now, so call this while the connection that took the
// hold is still current.
void wrk_give_back_checkpoint_hold(Database *db) {
    Connection *c = conn_current();
    if (db && c) db->checkpoint_gate.ReleaseOne(c);
}
