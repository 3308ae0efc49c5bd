// Audit records of privilege decisions. While the current connection's
// database audits (option `auditing`, PUBLIC) and the connection does too
// (`conn_auditing`), and the connection is not inside an internal
// operation, every table privilege, column privilege and owner-access
// decision the statement passes make is written as one record to the audit
// sink. No sink installed: the records go to the server's messages.
#pragma once

#include <stdint.h>

#include <string>

class Connection;

enum AuditKind : uint8_t {
    AUDIT_TABLE_PRIVILEGE = 1,
    AUDIT_COLUMN_PRIVILEGE = 2,
    AUDIT_OWNER_ACCESS = 3,
};

struct AuditRecord {
    AuditKind kind = AUDIT_TABLE_PRIVILEGE;
    uint16_t connection_number = 0;
    int32_t user_id = -1;      // the connection's user
    uint32_t table_id = 0;     // table and column records
    uint32_t column_id = 0;    // column records
    uint32_t privileges = 0;   // the privilege bits asked (SELECT 0x01 ... TRUNCATE 0x20)
    int32_t owner_id = -1;     // owner-access records
    bool granted = false;
    std::string text;          // the record as a line of text
};

// Where audit records go. Write is called on the worker of the decision;
// a sink shared by several databases locks for itself.
class AuditSink {
public:
    virtual ~AuditSink() = default;
    virtual void Write(const AuditRecord &record) = 0;
};

// Installs the sink (null: the server's messages again); answers the one
// it replaces.
AuditSink *audit_set_sink(AuditSink *sink);

// True when the current connection's database and the connection audit and
// the connection is not inside an internal operation.
bool audit_is_active();
// One record each, for the current connection; nothing when auditing is not
// active.
void audit_table_privilege(uint32_t table_id, uint32_t privileges, bool granted);
void audit_column_privilege(uint32_t table_id, uint32_t column_id, uint32_t privilege, bool granted);
void audit_owner_access(int32_t owner_id, int granted);

// Lets the statement passes write their records here (engine/semantic's
// audit hooks); called by the database start.
void diag_install_audit();
