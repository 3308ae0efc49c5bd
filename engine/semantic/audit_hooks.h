// What the privilege checks need of auditing: whether the current
// connection audits, and the records of table privilege, column privilege
// and owner-access decisions. Auditing lives above this folder and fills
// the hooks at the database start; with none filled nothing is audited.
#pragma once

#include <stdint.h>

struct SemAuditHooks {
    bool (*is_active)() = nullptr;
    void (*table_privilege)(uint32_t table_id, uint32_t privileges, bool granted) = nullptr;
    void (*column_privilege)(uint32_t table_id, uint32_t column_id, uint32_t privilege, bool granted) = nullptr;
    void (*owner_access)(int32_t owner_id, int granted) = nullptr;
};

// Installs the hooks, kept by the caller for as long as they are in force
// (null: none).
void sem_set_audit_hooks(const SemAuditHooks *hooks);
// The hooks in force when auditing is active now, else null.
const SemAuditHooks *sem_active_audit();
