// The procedure hooks of table-reference resolution (procedure_hooks.h).
#include "engine/semantic/procedure_hooks.h"

#include <atomic>

namespace {

std::atomic<const SemProcedureHooks *> g_hooks{nullptr};

}  // namespace

void sem_set_procedure_hooks(const SemProcedureHooks *hooks) { g_hooks.store(hooks); }

const SemProcedureHooks *sem_procedure_hooks() { return g_hooks.load(); }
