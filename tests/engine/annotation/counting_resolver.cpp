// The counting name resolver (counting_resolver.h).
#include "tests/engine/annotation/counting_resolver.h"

#include <atomic>

#include "engine/catalog/catalog_support.h"
#include "engine/semantic/statement_semantics.h"

namespace {

// Counts table lookups by swapping the resolve_table hook for a function that increments a shared
// counter and forwards; install must come before remove.
std::atomic<int> g_lookups{0};
a_catalog_support_hooks g_saved;

TableDef *counting_resolver(const char *owner, const char *name, int *status) {
    g_lookups++;
    return sem_resolve_table(owner, name, status);
}

}  // namespace

void counting_resolver_install(Database *db) {
    ORVACatalogSupport *services = cat_catalog_services(db);
    // A second install without a remove would save the counting hook itself, which remove would
    // then put back.
    g_saved = services->Hooks();
    a_catalog_support_hooks hooks = g_saved;
    hooks.resolve_table = counting_resolver;
    services->SetHooks(hooks);
    g_lookups = 0;
}

// Restores the whole saved set, discarding hooks set since the install.
void counting_resolver_remove(Database *db) { cat_catalog_services(db)->SetHooks(g_saved); }
int counting_resolver_lookups() { return g_lookups.load(); }
void counting_resolver_reset() { g_lookups = 0; }
