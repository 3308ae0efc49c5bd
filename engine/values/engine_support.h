// The engine's services for modules loaded at run time (store modules 0-2
// and the analytic module): one ORVAEngineSupport per process, a member of
// the server object, handed to a module as its only way into the engine.
// Modules register with it while they initialise; destroying it unloads
// every registered module, newest first, then the analytic module.
//
// Interface identifiers are 20 bytes: a GUID in memory order (first three
// groups little-endian) and a 32-bit version; a query matches all 20.
// Operations that need a running request (internal statements, the current
// connection, message texts) go to the host the server installs
// (EngineSupportHost); without one they answer failure.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "engine/values/timestamp.h"

class OVUnknown;

struct a_interface_id {
    uint8_t guid[16];
    uint32_t version;
};
static_assert(sizeof(a_interface_id) == 20, "interface ids are 20 bytes");

extern const a_interface_id kOVUnknownId;           // 00000000-0000-0000-C000-000000000049, 0
extern const a_interface_id kIORVAEngineSupportId;  // 9B90C283-3F0C-11D0-BE57-0000C0BF4C92, 3
// Parses "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" into memory order.
bool guid_parse(const char *text, uint8_t out[16]);
// The id of the text form with the version (a text that does not parse
// leaves zero bytes).
a_interface_id interface_id_make(const char *text, uint32_t version);
bool interface_id_equal(const void *a, const a_interface_id &b);

enum : uint32_t { ENGSUP_MAX_MODULE = 2, ENGSUP_TIMESTAMP_TEXT = 24, ENGSUP_MESSAGE_BUFFER = 256 };

// A timestamp's two words as other subsystems take them.
struct a_timestamp_pair {
    uint32_t minutes;
    uint32_t micros;
};
a_timestamp_pair timestamp_pair(const a_timestamp &ts);
// The current local time without its fraction of a second.
a_timestamp_pair now_timestamp_pair_whole();

class IORVAEngineSupport;

// The entry point a store module library offers under the name
// "ORVAInitializeStore": the engine's interface version (the module answers
// 0 for one it was not built for), the services object, the library handle,
// the module number and two settings values. The module registers its store
// interface with RegisterModule (object, no data, the library, the number)
// and answers non-zero.
typedef int (*a_store_module_entry)(uint32_t interface_version, IORVAEngineSupport *support, void *library,
                                    uint16_t number, uint32_t setting1, uint32_t setting2);
extern const char kStoreModuleEntryName[];  // "ORVAInitializeStore"

// What the server provides for the operations that need a request.
class EngineSupportHost {
public:
    virtual ~EngineSupportHost() = default;
    virtual bool PrepareStatement(const char *sql, int mode, void **statement) = 0;
    virtual void DropStatement(void *statement) = 0;
    virtual bool ExecuteStatement(int kind, const char *sql) = 0;
    virtual void *CurrentConnection() = 0;
    virtual void ReportError(const char *a, const char *b) = 0;
    virtual int FormatMessage(uint32_t message, char *buffer, size_t size, const char *const *args, int count) = 0;
    virtual void PrintText(const char *text) = 0;
};

struct a_registered_module {
    a_registered_module *next;
    void *library;
    uint32_t number;
    uint32_t reserved[2];
    OVUnknown *object;
    void *data;
};

// The analytic module as the server holds it.
class IAnalyticModule {
public:
    virtual ~IAnalyticModule() = default;
    virtual void Shutdown(int how) = 0;
};
struct a_extra_module {
    void *library;
    IAnalyticModule *object;
};

class IORVAEngineSupport {
public:
    virtual bool QueryInterface(const void *interface_id, void **out) = 0;
    virtual bool RegisterModule(OVUnknown *object, void *data, void *library, uint32_t number) = 0;
    virtual a_timestamp CurrentTimestamp() = 0;
    virtual int FormatTimestamp(const a_timestamp &ts, char buffer[ENGSUP_TIMESTAMP_TEXT]) = 0;
    virtual bool PrepareStatement(const char *sql, int mode, void **statement) = 0;
    virtual void DropStatement(void *statement) = 0;
    virtual bool ExecuteStatement(int kind, const char *sql) = 0;
    virtual void *CurrentConnection() = 0;
    virtual void ReportError(const char *a, const char *b) = 0;
    virtual const char *ResolvePath(const char *base_file, const char *name, const char *extension, char *buffer,
                                    size_t size) = 0;
    virtual const char *ServerText() = 0;
    virtual void PrintMessage(uint32_t message, const char *argument) = 0;
    virtual int FormatMessage(uint32_t message, char *buffer, size_t size, const char *const *args, int count) = 0;
    virtual int64_t FreeMemory() = 0;
    virtual int64_t CacheAddressSpace() = 0;
    virtual int DomainOfTypeId(int type_id) = 0;
    virtual const char *DatePartName(int code) = 0;
    virtual ~IORVAEngineSupport() = default;
};

class ORVAEngineSupport final : public IORVAEngineSupport {
public:
    ORVAEngineSupport() = default;
    ~ORVAEngineSupport() override;
    ORVAEngineSupport(const ORVAEngineSupport &) = delete;
    ORVAEngineSupport &operator=(const ORVAEngineSupport &) = delete;

    bool QueryInterface(const void *interface_id, void **out) override;
    // False for a number above 2 or one already registered.
    bool RegisterModule(OVUnknown *object, void *data, void *library, uint32_t number) override;
    a_timestamp CurrentTimestamp() override;
    // "YYYY-MM-DD HH:NN:SS.SSS", at most 23 characters and a NUL; the length.
    int FormatTimestamp(const a_timestamp &ts, char buffer[ENGSUP_TIMESTAMP_TEXT]) override;
    bool PrepareStatement(const char *sql, int mode, void **statement) override;
    void DropStatement(void *statement) override;
    bool ExecuteStatement(int kind, const char *sql) override;
    void *CurrentConnection() override;
    void ReportError(const char *a, const char *b) override;
    // The name against the base file's directory, with the extension added
    // when the name has none (no name: the base file's name with the
    // extension); none when the result does not fit.
    const char *ResolvePath(const char *base_file, const char *name, const char *extension, char *buffer,
                            size_t size) override;
    const char *ServerText() override { return server_text_; }
    void PrintMessage(uint32_t message, const char *argument) override;
    int FormatMessage(uint32_t message, char *buffer, size_t size, const char *const *args, int count) override;
    int64_t FreeMemory() override;
    int64_t CacheAddressSpace() override;
    // -1 for ids without a domain or above 38.
    int DomainOfTypeId(int type_id) override;
    // code / 2 selects the part; odd codes the short name, even the long.
    const char *DatePartName(int code) override;

    void set_host(EngineSupportHost *host) { host_ = host; }
    void set_server_text(const char *text) { server_text_ = text; }
    void set_extra_module(a_extra_module **slot) { extra_ = slot; }
    const a_registered_module *modules() const { return modules_; }
    // Loads store module 1 or 2 from a library: opens it, calls its entry
    // point with the given interface version and keeps it once it answered
    // non-zero and registered under that number. Any other outcome closes
    // the library again, registers nothing and answers false: module 0 (it
    // is built in), a number in use, a library that does not open or has no
    // entry point, an entry that refuses the version or does not register.
    bool LoadStoreModule(const char *path, uint16_t number, uint32_t interface_version, uint32_t setting1,
                         uint32_t setting2);
    // The registered interface object of a module, or none.
    OVUnknown *ModuleObject(uint32_t number) const;
    // Releases the module's object, closes its library, forgets it.
    void UnloadModule(a_registered_module *record);
    void UnloadExtraModule();

private:
    a_registered_module *modules_ = nullptr;
    EngineSupportHost *host_ = nullptr;
    const char *server_text_ = nullptr;
    a_extra_module **extra_ = nullptr;
};
