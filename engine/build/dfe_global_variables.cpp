// The installed builder of global-variable references (see
// dfe_global_variables.h).
#include "engine/build/dfe_global_variables.h"

#include <atomic>

namespace {
// Forwards look-ups to one process-wide builder, which a later install replaces.
std::atomic<dfe_GlobalVariableBuilder> installed{nullptr};
}  // namespace

void dfe_set_global_variable_builder(dfe_GlobalVariableBuilder build) { installed.store(build); }

dfe_Base *dfe_build_global_variable(dfe_ExprBuilder *builder, const char *name) {
    // Loaded once, so the pointer tested is the one called even if another thread installs
    // meanwhile.
    const dfe_GlobalVariableBuilder build = installed.load();
    return build != nullptr && name != nullptr ? build(builder, name) : nullptr;
}
