// Remote servers, their capabilities and external logins: thin reference-
// counted objects over the rows of ISYSSERVER (32), ISYSCAPABILITY (42),
// ISYSCAPABILITYNAME (43) and ISYSEXTERNLOGIN (33) (the server object is
// RemoteServer: Server names the server process's own object). A server and a login
// own a catalog cursor positioned on their row; values they answer live
// until the object goes. A capability holds its own copies and is saved
// back inside engine-wide exclusive access.
//
// The remote password of a login is kept sealed (remote_password.h):
// RemotePassword answers the stored bytes, never the password; only
// OpenPassword, called when connecting to the remote server, answers it.
#pragma once

#include <stdint.h>

#include <atomic>
#include <string>

#include "engine/store/tarrow_store.h"
#include "engine/values/engine_support.h"

class Database;
struct a_catalog_cursor;

extern const a_interface_id kIServerId;
extern const a_interface_id kICapabilitiesId;
extern const a_interface_id kIExternLoginId;

class ICapabilities : public OVUnknown {
public:
    virtual int32_t ServerId() = 0;
    virtual int32_t CapabilityId() = 0;
    virtual const char *Value() = 0;
    virtual int SetCapabilityId(int32_t id) = 0;
    virtual void SetValue(const char *text) = 0;
    virtual int Save() = 0;
};

class IServer : public OVUnknown {
public:
    virtual int32_t ServerId() = 0;
    virtual const char *ServerName() = 0;
    virtual const char *ServerClass() = 0;
    virtual const char *ServerInfo() = 0;
    virtual int IsReadOnly() = 0;
    virtual int CapabilityByName(const char *name, ICapabilities **out) = 0;
    virtual int CapabilityById(int32_t id, ICapabilities **out) = 0;
    virtual int NewCapability(ICapabilities **out) = 0;
};

class IExternLogin : public OVUnknown {
public:
    virtual int32_t UserId() = 0;
    virtual int32_t ServerId() = 0;
    virtual const char *RemoteLogin() = 0;
    // The stored bytes of the password as the catalog keeps them (sealed),
    // with their length; none and 0 when NULL.
    virtual const uint8_t *RemotePassword(uint16_t *length) = 0;
};

class Capabilities final : public ICapabilities {
public:
    // A new capability of the server, not yet in the catalog.
    Capabilities(Database *db, int32_t server_id);
    // One read from the ISYSCAPABILITY row the cursor is on.
    Capabilities(Database *db, a_catalog_cursor *row);
    int QueryInterface(const void *interface_id, void **out) override;
    int32_t AddRef() override { return refs_.fetch_add(1) + 1; }
    int32_t Release() override;
    void DeleteThis() override { delete this; }
    int32_t ServerId() override { return server_id_; }
    int32_t CapabilityId() override { return capability_id_; }
    const char *Value() override { return has_value_ ? value_.c_str() : nullptr; }
    int SetCapabilityId(int32_t id) override;
    void SetValue(const char *text) override;
    int Save() override;
    bool known() const { return known_; }
    bool changed() const { return changed_; }
    bool is_new() const { return new_; }

private:
    ~Capabilities() override = default;
    Database *db_;
    std::atomic<int32_t> refs_{1};
    int32_t capability_id_ = 0, server_id_ = 0;
    std::string value_;
    bool has_value_ = false, known_ = false, changed_ = false, new_ = true;
};

class RemoteServer final : public IServer {
public:
    RemoteServer(Database *db, a_catalog_cursor *row) : db_(db), row_(row) {}
    int QueryInterface(const void *interface_id, void **out) override;
    int32_t AddRef() override { return refs_.fetch_add(1) + 1; }
    int32_t Release() override;
    void DeleteThis() override { delete this; }
    int32_t ServerId() override;
    const char *ServerName() override;
    const char *ServerClass() override;
    const char *ServerInfo() override;
    int IsReadOnly() override;
    int CapabilityByName(const char *name, ICapabilities **out) override;
    int CapabilityById(int32_t id, ICapabilities **out) override;
    int NewCapability(ICapabilities **out) override;

private:
    ~RemoteServer() override;
    Database *db_;
    std::atomic<int32_t> refs_{1};
    a_catalog_cursor *row_;
};

class ExternLogin final : public IExternLogin {
public:
    ExternLogin(Database *db, a_catalog_cursor *row) : db_(db), row_(row) {}
    int QueryInterface(const void *interface_id, void **out) override;
    int32_t AddRef() override { return refs_.fetch_add(1) + 1; }
    int32_t Release() override;
    void DeleteThis() override { delete this; }
    int32_t UserId() override;
    int32_t ServerId() override;
    const char *RemoteLogin() override;
    const uint8_t *RemotePassword(uint16_t *length) override;
    // The password in clear, for the connection to the remote server only;
    // false when none is stored or it does not open under the current key.
    // The caller wipes it (remote_password_wipe) after use.
    bool OpenPassword(std::string *out);

private:
    ~ExternLogin() override;
    Database *db_;
    std::atomic<int32_t> refs_{1};
    a_catalog_cursor *row_;
};

// Lookups (1 and the object with one reference, or 0 and none; nothing is
// raised).
int cat_find_server_by_name(Database *db, const char *name, IServer **out);
int cat_find_server_by_id(Database *db, int32_t server_id, IServer **out);
int cat_find_extern_login(Database *db, int32_t user_id, int32_t server_id, IExternLogin **out);

// Writers for the statements that create servers and logins: the ISYSSERVER
// row, and the ISYSEXTERNLOGIN row with the password sealed (a password
// that cannot be sealed is refused: nothing is stored). Nonzero on success.
int cat_store_server(Database *db, int32_t server_id, const char *name, const char *server_class,
                     const char *info, bool read_only);
int cat_store_extern_login(Database *db, int32_t user_id, int32_t server_id, const char *remote_login,
                           const char *password);
