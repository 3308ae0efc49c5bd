// Loading, checking and unloading the window console library, and the
// default thread start of its support interface.
#include "utils/unix/gui_library.h"

#include <pthread.h>
#include <stdlib.h>

#include <new>

#include "tasks/os_mutex.h"
#include "utils/containers/mem_alloc.h"
#include "utils/containers/os_dynlib.h"
#include "utils/containers/portability.h"
#include "utils/locale/install_search.h"

namespace {

const char kDefaultLibrary[] = "liborvxgtk_r.so";

typedef int (*VersionFn)();
typedef XwinInterface *(*NewInterfaceFn)(GenericSupport *support);

// Lives on the starting caller's stack until the thread has copied it.
struct ThreadStart {
    XwinIntSupport::ThreadFn function;
    void *argument;
    UTSemaphore taken;
};

void *thread_trampoline(void *p) {
    ThreadStart *start = static_cast<ThreadStart *>(p);
    XwinIntSupport::ThreadFn function = start->function;
    void *argument = start->argument;
    ut_pthread_signal_semaphore(&start->taken);  // `start` may go out of scope from here on
    function(argument);
    return nullptr;
}

}  // namespace

void *XwinDefaultSupport::Allocate(size_t bytes) { return mem_alloc(uint32_t(bytes)); }

void XwinDefaultSupport::Free(void *memory) { mem_free(memory); }

void XwinDefaultSupport::Sleep(unsigned milliseconds) { os_sleep_ms(milliseconds); }

int XwinDefaultSupport::StartThread(ThreadFn function, void *argument) {
    ThreadStart start{function, argument, {}};
    ut_pthread_open_semaphore(&start.taken, 0);
    pthread_t thread;
    int rc = pthread_create(&thread, nullptr, thread_trampoline, &start);
    if (rc == 0) {
        pthread_detach(thread);
        ut_pthread_waiton_semaphore(&start.taken);
    }
    ut_pthread_close_semaphore(&start.taken);
    return rc;
}

XwinInterface *gui_library_try(const char *path, XwinIntSupport *engine_support) {
    if (path == nullptr || *path == '\0') return nullptr;
    void *handle = os_dlopen(path);
    if (handle == nullptr) return nullptr;
    VersionFn version = reinterpret_cast<VersionFn>(os_dlsym(handle, "XwinInterfaceVersion"));
    NewInterfaceFn make = reinterpret_cast<NewInterfaceFn>(os_dlsym(handle, "New_XwinInterface"));
    if (version == nullptr || make == nullptr || version() != XWIN_INTERFACE_VERSION) {
        os_dlclose(handle);
        return nullptr;
    }
    GenericSupport *holder = new (std::nothrow) GenericSupport(handle, engine_support);
    XwinInterface *object = holder != nullptr ? make(holder) : nullptr;
    if (object == nullptr) {
        delete holder;
        os_dlclose(handle);
        return nullptr;
    }
    return object;
}

XwinInterface *gui_library_load(XwinIntSupport *engine_support) {
    const char *named = getenv("OV_XWIN_LIBNAME");
    if (named != nullptr && *named != '\0') {
        if (XwinInterface *object = gui_library_try(named, engine_support)) return object;
    }
    // The default library is looked for only in the installation's own
    // places, never through the loader's search (a relative LD_LIBRARY_PATH
    // entry or the current directory could hold a planted copy).
    char path[4097];
    if (!locale_find_code_file(kDefaultLibrary, path, sizeof path)) return nullptr;
    return gui_library_try(path, engine_support);
}

void gui_library_unload(XwinInterface *object) {
    if (object == nullptr) return;
    GenericSupport *holder = object->support;
    void *handle = holder != nullptr ? holder->library : nullptr;
    delete object;  // the library's deleting destructor
    delete holder;
    os_dlclose(handle);
}
