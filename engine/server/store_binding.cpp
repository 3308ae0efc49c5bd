// Store module binding.
#include "engine/server/store_binding.h"

#include <mutex>

namespace {
std::mutex g_bind_lock;  // one binding at a time: the registrar is shared
}  // namespace

int EngineStoreRegistrar::RegisterStore(IPhysicalStore *store, int, void *, uint16_t store_index) {
    if (!store || store_index >= STORE_MODULES) return 0;
    if (stores_[store_index]) stores_[store_index]->Release();
    stores_[store_index] = store;  // the reference the store handed over
    return 1;
}

IPhysicalStore *EngineStoreRegistrar::Take(uint16_t store_index) {
    if (store_index >= STORE_MODULES) return nullptr;
    IPhysicalStore *s = stores_[store_index];
    stores_[store_index] = nullptr;
    return s;
}

EngineStoreRegistrar::~EngineStoreRegistrar() {
    for (IPhysicalStore *&s : stores_)
        if (s) {
            s->Release();
            s = nullptr;
        }
}

int ORVAInitializeStore(uint32_t interface_version, StoreRegistrar *support, void *library, uint16_t store_index,
                        uint32_t setting1, uint32_t setting2) {
    if (store_index != 0) return 0;  // modules 1 and 2 are loaded libraries: none is built in
    return store_builtin_entry(interface_version, support, library, store_index, setting1, setting2);
}

IPhysicalStore *store_bind_module0(uint32_t setting1, uint32_t setting2) {
    std::lock_guard<std::mutex> hold(g_bind_lock);
    EngineStoreRegistrar registrar;
    if (ORVAInitializeStore(STORE_INTERFACE_VERSION, &registrar, nullptr, 0, setting1, setting2) == 0) return nullptr;
    return registrar.Take(0);
}
