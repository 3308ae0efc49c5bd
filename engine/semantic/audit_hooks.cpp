// The audit hooks of the privilege checks (audit_hooks.h).
#include "engine/semantic/audit_hooks.h"

#include <atomic>

namespace {

std::atomic<const SemAuditHooks *> g_hooks{nullptr};

}  // namespace

void sem_set_audit_hooks(const SemAuditHooks *hooks) { g_hooks.store(hooks); }

const SemAuditHooks *sem_active_audit() {
    const SemAuditHooks *h = g_hooks.load();
    if (h == nullptr || h->is_active == nullptr || !h->is_active()) return nullptr;
    return h;
}
