// The server's side of the services object that run-time loaded modules
// receive: the operations that need the request a module runs in. The
// current connection is the current request's; an error report becomes row
// 533 of the current request with the two texts; numbered messages come
// from the server's catalog and are printed on every output channel.
//
// Internal statements are not built yet: preparing or executing one
// answers false and makes nothing.
#pragma once

#include "engine/values/engine_support.h"

enum : uint32_t {
    ENGSUP_ERR_MODULE_REPORTED = 533,  // SQLCODE -301, the module's text
    ENGSUP_ERROR_TEXT = 200,           // bytes of that text at most, its NUL included
};

class ServerEngineHost final : public EngineSupportHost {
public:
    bool PrepareStatement(const char *sql, int mode, void **statement) override;
    void DropStatement(void *statement) override;
    bool ExecuteStatement(int kind, const char *sql) override;
    void *CurrentConnection() override;
    void ReportError(const char *a, const char *b) override;
    int FormatMessage(uint32_t message, char *buffer, size_t size, const char *const *args, int count) override;
    void PrintText(const char *text) override;
};
