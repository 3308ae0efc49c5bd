// The window console library contract against stand-in libraries built for
// the tests: the right version loads and unloads, a wrong version or a
// missing factory is refused and unloaded, OV_XWIN_LIBNAME falls back to the
// default name, and the default thread start hands over its arguments.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "utils/unix/gui_library.h"

namespace {

std::string standin(const char *name) {
    const char *d = getenv("ORV_STANDIN_DIR");
    return std::string(d ? d : ".") + "/" + name + ".so";
}

struct Recorder final : XwinDefaultSupport {
    void ShowInformation(const char *text) override { shown.push_back(text); }
    std::vector<std::string> shown;
};

bool loaded(const std::string &path) {
    void *h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (h != nullptr) dlclose(h);
    return h != nullptr;
}

TEST(GuiLibrary, RightVersionLoadsAndUnloads) {
    Recorder engine;
    XwinInterface *object = gui_library_try(standin("xwin_standin_v3").c_str(), &engine);
    ASSERT_NE(object, nullptr);
    ASSERT_NE(object->support, nullptr);
    EXPECT_EQ(object->support->engine, &engine);
    object->support->Sleep(1);  // forwarded to the engine's services
    void *p = object->support->Allocate(32);
    EXPECT_NE(p, nullptr);
    object->support->Free(p);
    EXPECT_TRUE(loaded(standin("xwin_standin_v3")));
    gui_library_unload(object);
    EXPECT_EQ(engine.shown, (std::vector<std::string>{"xwin_standin_v3", "standin deleted"}));
    EXPECT_FALSE(loaded(standin("xwin_standin_v3")));
    gui_library_unload(nullptr);
}

TEST(GuiLibrary, WrongVersionOrMissingFactoryIsRefused) {
    Recorder engine;
    EXPECT_EQ(gui_library_try(standin("xwin_standin_v2").c_str(), &engine), nullptr);
    EXPECT_FALSE(loaded(standin("xwin_standin_v2")));
    EXPECT_EQ(gui_library_try(standin("xwin_standin_nofactory").c_str(), &engine), nullptr);
    EXPECT_FALSE(loaded(standin("xwin_standin_nofactory")));
    EXPECT_EQ(gui_library_try("/nonexistent/liborvxgtk_r.so", &engine), nullptr);
    EXPECT_TRUE(engine.shown.empty());
}

TEST(GuiLibrary, NamedLibraryFallsBackToTheDefaultName) {
    Recorder engine;
    // A wrong version named by the variable: the default library is next.
    setenv("OV_XWIN_LIBNAME", standin("xwin_standin_v2").c_str(), 1);
    XwinInterface *object = gui_library_load(&engine);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(engine.shown.at(0), "liborvxgtk_r");
    gui_library_unload(object);
    // A missing file named: the default library again.
    engine.shown.clear();
    setenv("OV_XWIN_LIBNAME", "/nonexistent/libnothing.so", 1);
    object = gui_library_load(&engine);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(engine.shown.at(0), "liborvxgtk_r");
    gui_library_unload(object);
    // The right library named: that one.
    engine.shown.clear();
    setenv("OV_XWIN_LIBNAME", standin("xwin_standin_v3").c_str(), 1);
    object = gui_library_load(&engine);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(engine.shown.at(0), "xwin_standin_v3");
    gui_library_unload(object);
    unsetenv("OV_XWIN_LIBNAME");
}

std::atomic<int> g_ran{0};
void thread_body(void *arg) { g_ran += *static_cast<int *>(arg); }

TEST(GuiLibrary, DefaultThreadStartHandsOverItsArguments) {
    Recorder engine;
    static int values[50];
    for (int i = 0; i < 50; i++) {
        values[i] = i + 1;
        ASSERT_EQ(engine.StartThread(thread_body, &values[i]), 0);
    }
    for (int spin = 0; spin < 2000 && g_ran.load() != 50 * 51 / 2; spin++) engine.Sleep(5);
    EXPECT_EQ(g_ran.load(), 50 * 51 / 2);
}

}  // namespace
