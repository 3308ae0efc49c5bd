// The store binding: the entry point through which the server binds the
// store modules 0 to 2, and the engine side of the registration. Module 0 is
// the built-in page store (engine/store/tarrow_store.h). The registrar keeps
// one reference of each registered store interface.
#pragma once
#include <stdint.h>

#include "engine/store/tarrow_store.h"

enum : int { STORE_MODULES = 3 };

// The engine-services object's registration side (the whole engine-services
// object is the store modules' view of the engine).
class EngineStoreRegistrar final : public StoreRegistrar {
public:
    int RegisterStore(IPhysicalStore *store, int flags, void *library, uint16_t store_index) override;
    // The registered store of a module with a reference for the caller, or null.
    IPhysicalStore *Take(uint16_t store_index);
    ~EngineStoreRegistrar();

private:
    IPhysicalStore *stores_[STORE_MODULES] = {};
};

// The store entry point of module 0: interface version 3715, the engine's
// registrar, no library, store index 0 and two settings values (the second
// makes the checkpoint-log buffer 64 KB); 0 on failure.
int ORVAInitializeStore(uint32_t interface_version, StoreRegistrar *support, void *library, uint16_t store_index,
                        uint32_t setting1, uint32_t setting2);

// Binds module 0 for a database starting: the store interface with a
// reference, or null when the entry point answered 0.
IPhysicalStore *store_bind_module0(uint32_t setting1, uint32_t setting2);
