// Audit records: the active test, the record texts and the sink.
#include "engine/diag/audit.h"

#include <stdio.h>

#include <atomic>

#include "engine/ddl/options.h"
#include "engine/request/connection.h"
#include "engine/request/request_context.h"
#include "engine/semantic/audit_hooks.h"
#include "utils/messages/msg_output.h"

namespace {

// Atomic because any worker may deliver a record while another thread swaps the sink. Null selects
// the message output.
std::atomic<AuditSink *> g_sink{nullptr};

// The names of the privilege bits, in bit order.
void privilege_names(uint32_t bits, char *out, size_t size) {
    // Joins the names of the set bits with commas: 0x05 gives "SELECT,DELETE". Bits outside the
    // table are ignored, so 0x40 alone gives "none".
    static const struct {
        uint32_t bit;
        const char *name;
    } kNames[] = {{0x01, "SELECT"}, {0x02, "INSERT"}, {0x04, "DELETE"},
                  {0x08, "UPDATE"}, {0x10, "ALTER"},  {0x20, "TRUNCATE"}};
    size_t used = 0;
    out[0] = 0;
    for (const auto &n : kNames) {
        if ((bits & n.bit) == 0) continue;
        int w = snprintf(out + used, size - used, "%s%s", used != 0 ? "," : "", n.name);
        // snprintf returns the length it wanted to write, so a value reaching the remaining space
        // means the name was cut and the loop stops. All six names with commas take 42 characters,
        // which fits the 64 bytes deliver provides.
        if (w < 0 || size_t(w) >= size - used) break;
        used += size_t(w);
    }
    if (used == 0) snprintf(out, size, "none");
}

// Completes a record begun by one of the audit functions: adds the connection and user, builds the
// text, then hands it on. Without a current connection the number is 0 and the user -1.
void deliver(AuditRecord &record) {
    Connection *c = conn_current();
    record.connection_number = c != nullptr ? c->GetNumber() : 0;
    record.user_id = c != nullptr ? c->user_id : -1;
    char privileges[64];
    privilege_names(record.privileges, privileges, sizeof privileges);
    char line[256];
    const char *outcome = record.granted ? "granted" : "refused";
    // There is no default case: each AuditKind must fill line here, because it starts
    // uninitialised and is copied into the record below. A new kind needs its own case.
    switch (record.kind) {
    case AUDIT_TABLE_PRIVILEGE:
        snprintf(line, sizeof line, "Audit: connection %u, user %d: table %u privilege %s %s",
                 unsigned(record.connection_number), int(record.user_id), unsigned(record.table_id), privileges,
                 outcome);
        break;
    case AUDIT_COLUMN_PRIVILEGE:
        snprintf(line, sizeof line, "Audit: connection %u, user %d: table %u column %u privilege %s %s",
                 unsigned(record.connection_number), int(record.user_id), unsigned(record.table_id),
                 unsigned(record.column_id), privileges, outcome);
        break;
    case AUDIT_OWNER_ACCESS:
        snprintf(line, sizeof line, "Audit: connection %u, user %d: access as owner %d %s",
                 unsigned(record.connection_number), int(record.user_id), int(record.owner_id), outcome);
        break;
    }
    record.text = line;
    // The pointer is loaded once, so the null test and the call use the same sink even if it is
    // replaced in between.
    if (AuditSink *sink = g_sink.load()) sink->Write(record);
    else msg_print(line);
}

}  // namespace

// The swap is one atomic step, and the replaced sink is returned, not deleted; its lifetime
// remains the caller's concern.
AuditSink *audit_set_sink(AuditSink *sink) { return g_sink.exchange(sink); }

bool audit_is_active() {
    Connection *c = conn_current();
    // The null tests must come first, as the rest reads through the connection. A non-zero depth
    // means internal work is running, whose privilege decisions are not recorded.
    if (c == nullptr || c->database == nullptr || c->internal_work_depth != 0) return false;
    return opt_get(&c->options, OPT_AUDITING) != 0 && opt_get(&c->options, OPT_CONN_AUDITING) != 0;
}

void audit_table_privilege(uint32_t table_id, uint32_t privileges, bool granted) {
    // Tested before the record is built, so callers may report every decision without asking
    // first.
    if (!audit_is_active()) return;
    AuditRecord r;
    r.kind = AUDIT_TABLE_PRIVILEGE;
    r.table_id = table_id;
    r.privileges = privileges;
    r.granted = granted;
    deliver(r);
}

void audit_column_privilege(uint32_t table_id, uint32_t column_id, uint32_t privilege, bool granted) {
    if (!audit_is_active()) return;
    AuditRecord r;
    r.kind = AUDIT_COLUMN_PRIVILEGE;
    r.table_id = table_id;
    r.column_id = column_id;
    r.privileges = privilege;
    r.granted = granted;
    deliver(r);
}

void audit_owner_access(int32_t owner_id, int granted) {
    if (!audit_is_active()) return;
    AuditRecord r;
    r.kind = AUDIT_OWNER_ACCESS;
    r.owner_id = owner_id;
    // Any non-zero value counts as granted. Table, column and privilege fields keep their zero
    // defaults, and the owner text does not print them.
    r.granted = granted != 0;
    deliver(r);
}

void diag_install_audit() {
    // Static, so the address passed below stays valid for as long as the hooks are installed;
    // calling this again passes the same table.
    static const SemAuditHooks kHooks = [] {
        SemAuditHooks h;
        h.is_active = audit_is_active;
        h.table_privilege = audit_table_privilege;
        h.column_privilege = audit_column_privilege;
        h.owner_access = audit_owner_access;
        return h;
    }();
    sem_set_audit_hooks(&kHooks);
}
