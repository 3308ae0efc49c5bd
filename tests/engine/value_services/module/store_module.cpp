// A store module library as the engine loads one: its entry point answers 0
// for an interface version other than the one it was built for, finds the
// services object by its interface id, and registers one object under the
// number it was given (or, built with STORE_MODULE_WRONG_NUMBER, under the
// next number). Its object counts releases in a word the test reads through
// the registered data pointer.
#include <stdint.h>
#include <string.h>

#include "engine/store/tarrow_store.h"
#include "engine/values/engine_support.h"

namespace {

int g_releases = 0;

class ModuleObject final : public OVUnknown {
public:
    int QueryInterface(const void *, void **) override { return 0; }
    int32_t AddRef() override { return 1; }
    int32_t Release() override { return ++g_releases; }
    void DeleteThis() override {}
};
ModuleObject g_object;

// IORVAEngineSupport's id, written out as a module would.
const uint8_t kSupportId[20] = {0x83, 0xC2, 0x90, 0x9B, 0x0C, 0x3F, 0xD0, 0x11, 0xBE, 0x57,
                                0x00, 0x00, 0xC0, 0xBF, 0x4C, 0x92, 3,    0,    0,    0};

}  // namespace

extern "C" __attribute__((visibility("default"))) int ORVAInitializeStore(uint32_t interface_version,
                                                                          IORVAEngineSupport *support, void *library,
                                                                          uint16_t number, uint32_t, uint32_t) {
    if (interface_version != STORE_MODULE_VERSION || support == nullptr) return 0;
    void *found = nullptr;
    if (!support->QueryInterface(kSupportId, &found) || found != support) return 0;
#ifdef STORE_MODULE_WRONG_NUMBER
    number = uint16_t(number + 1);
#endif
    return support->RegisterModule(&g_object, &g_releases, library, number) ? 1 : 0;
}
