// The contract with the window console library ("liborvxgtk_r.so", or the
// file OV_XWIN_LIBNAME names), loaded only when the window user interface
// is chosen. The library exports "XwinInterfaceVersion" (must answer 3) and
// "New_XwinInterface" (support holder -> interface object). The engine hands
// it a GenericSupport holder that forwards every slot to the engine's
// support object; XwinDefaultSupport supplies memory, sleep and thread start
// and leaves the five console hooks to the start-up code's subclass.
// A library that fails any check is unloaded again: nothing stays loaded,
// and the engine runs with its console interface.
#pragma once

#include <stddef.h>

class XwinIntSupport {
public:
    typedef void (*ThreadFn)(void *argument);
    virtual void *Allocate(size_t bytes) = 0;
    virtual void Free(void *memory) = 0;
    virtual void Sleep(unsigned milliseconds) = 0;
    // 0, or the pthread error number.
    virtual int StartThread(ThreadFn function, void *argument) = 0;
    // The console hooks: a shutdown asked from the window, an information
    // text, a third action, a message text by id, the message language and
    // console output set-up.
    virtual void RequestShutdown() = 0;
    virtual void ShowInformation(const char *text) = 0;
    virtual void ThirdAction() = 0;
    virtual int MessageText(unsigned id, char *buffer, size_t size) = 0;
    virtual void SetupLanguage() = 0;

protected:
    ~XwinIntSupport() = default;
};

// The engine's default services: mem_alloc, mem_free, os_sleep_ms and a
// detached thread start that returns once the thread has taken its
// arguments; the hooks do nothing.
class XwinDefaultSupport : public XwinIntSupport {
public:
    void *Allocate(size_t bytes) override;
    void Free(void *memory) override;
    void Sleep(unsigned milliseconds) override;
    int StartThread(ThreadFn function, void *argument) override;
    void RequestShutdown() override {}
    void ShowInformation(const char *) override {}
    void ThirdAction() override {}
    int MessageText(unsigned, char *buffer, size_t size) override {
        if (size > 0) buffer[0] = '\0';
        return 0;
    }
    void SetupLanguage() override {}

protected:
    ~XwinDefaultSupport() = default;
};

// What the library is handed: three words, each slot forwarded to `engine`.
class GenericSupport final : public XwinIntSupport {
public:
    GenericSupport(void *library_handle, XwinIntSupport *engine_support)
        : library(library_handle), engine(engine_support) {}
    void *Allocate(size_t bytes) override { return engine->Allocate(bytes); }
    void Free(void *memory) override { engine->Free(memory); }
    void Sleep(unsigned ms) override { engine->Sleep(ms); }
    int StartThread(ThreadFn f, void *a) override { return engine->StartThread(f, a); }
    void RequestShutdown() override { engine->RequestShutdown(); }
    void ShowInformation(const char *text) override { engine->ShowInformation(text); }
    void ThirdAction() override { engine->ThirdAction(); }
    int MessageText(unsigned id, char *buffer, size_t size) override { return engine->MessageText(id, buffer, size); }
    void SetupLanguage() override { engine->SetupLanguage(); }

    void *library;
    XwinIntSupport *engine;
};

// The library's interface object: slot 0 its destructor, slot 1 the
// deleting destructor; its second word holds the GenericSupport pointer.
// Its other slots belong to the window user interface.
class XwinInterface {
public:
    virtual ~XwinInterface() = default;
    GenericSupport *support = nullptr;
};

enum : int { XWIN_INTERFACE_VERSION = 3 };

// OV_XWIN_LIBNAME's library when set and usable, else "liborvxgtk_r.so"
// found in the installation's code places (its bin/ and lib/ folders, never
// the current directory); null when neither loads and checks out.
XwinInterface *gui_library_load(XwinIntSupport *engine_support);
// One library file; null (and nothing left loaded) unless both entry points
// exist, the version is 3 and the library made its interface object.
XwinInterface *gui_library_try(const char *path, XwinIntSupport *engine_support);
// Deletes the interface object, its holder, and unloads the library; null
// is ignored.
void gui_library_unload(XwinInterface *object);
