// Wrappers around module objects made by the provider-set factories. Each
// holds the module's handle, the module and an error record owned by the
// module; the operations forward to the module's table. Deleting a wrapper
// destroys the module object.
#pragma once
#include <cstdint>

#include "engine/crypto/ovci.h"

struct CryptoModule;

class CryptoObject {
public:
    CryptoObject(void *handle, CryptoModule *module);
    virtual ~CryptoObject();
    CryptoObject(const CryptoObject &) = delete;
    CryptoObject &operator=(const CryptoObject &) = delete;
    OVCIVersion version() const;
    void *handle() const { return handle_; }
    CryptoModule *module() const { return module_; }

protected:
    CryptoError *copy_error(CryptoError *src);
    void *handle_;
    CryptoModule *module_;
    CryptoError err_;
};

class CryptoBlockEncrypter final : public CryptoObject {
public:
    CryptoBlockEncrypter(void *h, CryptoModule *m, int index) : CryptoObject(h, m), index_(index) {}
    ~CryptoBlockEncrypter() override;
    int type();
    int encrypt(void *buffer, uint32_t length, uint32_t iv_word);
    int decrypt(void *buffer, uint32_t length, uint32_t iv_word);
    uint32_t block_size();
    CryptoError *last_error();
    int index() const { return index_; }

private:
    int index_;
};

class CryptoBlockHasher final : public CryptoObject {
public:
    using CryptoObject::CryptoObject;
    ~CryptoBlockHasher() override;
    int type();
    uint32_t digest_length();
    uint32_t size_answer();
    void reset();
    void update(const void *data, uint32_t length);
    int final(void *out, uint32_t out_length);
    CryptoError *last_error();
};

class CryptoPasswordHasher final : public CryptoObject {
public:
    using CryptoObject::CryptoObject;
    ~CryptoPasswordHasher() override;
    int type();
    uint32_t hash_length();
    int hash(const void *data, uint32_t length, void *out, uint32_t out_length);
    CryptoError *last_error();
};

class CryptoStreamConn;

class CryptoStream final : public CryptoObject {
public:
    using CryptoObject::CryptoObject;
    ~CryptoStream() override;
    // 0 on success; without a handle code 0x80000001 and 1.
    int setup(int is_server, CryptoOption *options);
    // A new connection, or null with the reason in this stream's record.
    CryptoStreamConn *create_connection(const OVCIIoTable *io, CryptoOption *options, void *connection);
    CryptoError *last_error();
    CryptoError *error_record() { return &err_; }
};

class CryptoStreamConn final : public CryptoObject {
public:
    using CryptoObject::CryptoObject;
    ~CryptoStreamConn() override;
    int read(void *buffer, uint32_t length, uint32_t *count);
    int write(const void *data, uint32_t length);
    CryptoError *last_error();
};
