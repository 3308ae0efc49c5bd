// The one function the engine library exports: the launcher's entry into
// the engine. Everything else in the library stays hidden (the version
// script names only this symbol).
#include "engine/server/real_main.h"

extern "C" __attribute__((visibility("default"))) int real_main(int argc, char **argv, int ui_kind, int version) {
    return srv_real_main(argc, argv, ui_kind, version);
}
