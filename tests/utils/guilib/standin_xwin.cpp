// A stand-in window console library for the tests: answers the interface
// version it was built with, makes an interface object that records the
// support holder, and can start a thread through the support interface.
#include "utils/unix/gui_library.h"

#ifndef STANDIN_VERSION
#define STANDIN_VERSION 3
#endif

namespace {

class StandinInterface : public XwinInterface {
public:
    ~StandinInterface() override {
        if (support != nullptr) support->ShowInformation("standin deleted");
    }
};

}  // namespace

extern "C" __attribute__((visibility("default"))) int XwinInterfaceVersion() { return STANDIN_VERSION; }

#ifndef STANDIN_NO_FACTORY
extern "C" __attribute__((visibility("default"))) XwinInterface *New_XwinInterface(GenericSupport *support) {
    StandinInterface *i = new StandinInterface;
    i->support = support;
    support->ShowInformation(STANDIN_NAME);
    return i;
}
#endif
