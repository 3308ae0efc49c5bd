// Thin forwards from the wrappers to the module tables (see crypto_objects.h).
#include "engine/crypto/crypto_objects.h"

#include <new>

#include "engine/crypto/crypto_error.h"
#include "engine/crypto/provider_set.h"

// Ties each module object to a C++ wrapper whose calls go through the table of the module that
// made the handle. Derived destructors hand the handle back to that table, then the base
// destructor releases the error messages, so the module must outlive its wrappers. Errors reported
// by the module are copied into the wrapper's own record, which callers receive by pointer.
// Streams additionally create connection wrappers and can report errors without having a handle.
CryptoObject::CryptoObject(void *handle, CryptoModule *module) : handle_(handle), module_(module) {
    crypto_error_init(&err_);
    err_.module = module;
}

CryptoObject::~CryptoObject() { crypto_error_free_messages(&err_); }

OVCIVersion CryptoObject::version() const { return module_ ? module_->version : OVCIVersion{0, 0, 0, 0}; }

// The returned pointer is the wrapper's own record, so the next call replaces its contents. A null
// src gives the general failure code.
CryptoError *CryptoObject::copy_error(CryptoError *src) {
    crypto_error_assign(&err_, src);
    return &err_;
}

CryptoBlockEncrypter::~CryptoBlockEncrypter() {
    // A wrapper may hold a null handle, in which case there is nothing to destroy. The forwarding
    // methods below do not check for it.
    if (handle_) module_->block_encrypter.destroy(handle_);
}
int CryptoBlockEncrypter::type() { return module_->block_encrypter.type(handle_); }
int CryptoBlockEncrypter::encrypt(void *buffer, uint32_t length, uint32_t iv_word) {
    return module_->block_encrypter.encrypt(handle_, buffer, length, iv_word);
}
int CryptoBlockEncrypter::decrypt(void *buffer, uint32_t length, uint32_t iv_word) {
    return module_->block_encrypter.decrypt(handle_, buffer, length, iv_word);
}
uint32_t CryptoBlockEncrypter::block_size() { return module_->block_encrypter.block_size(handle_); }
CryptoError *CryptoBlockEncrypter::last_error() { return copy_error(module_->block_encrypter.last_error(handle_)); }

CryptoBlockHasher::~CryptoBlockHasher() {
    if (handle_) module_->block_hasher.destroy(handle_);
}
int CryptoBlockHasher::type() { return module_->block_hasher.type(handle_); }
uint32_t CryptoBlockHasher::digest_length() { return module_->block_hasher.digest_length(handle_); }
uint32_t CryptoBlockHasher::size_answer() { return module_->block_hasher.size_answer(handle_); }
void CryptoBlockHasher::reset() { module_->block_hasher.reset(handle_); }
void CryptoBlockHasher::update(const void *data, uint32_t length) {
    module_->block_hasher.update(handle_, data, length);
}
int CryptoBlockHasher::final(void *out, uint32_t out_length) {
    return module_->block_hasher.final(handle_, out, out_length);
}
CryptoError *CryptoBlockHasher::last_error() { return copy_error(module_->block_hasher.last_error(handle_)); }

CryptoPasswordHasher::~CryptoPasswordHasher() {
    if (handle_) module_->password_hasher.destroy(handle_);
}
int CryptoPasswordHasher::type() { return module_->password_hasher.type(handle_); }
uint32_t CryptoPasswordHasher::hash_length() { return module_->password_hasher.hash_length(handle_); }
int CryptoPasswordHasher::hash(const void *data, uint32_t length, void *out, uint32_t out_length) {
    return module_->password_hasher.hash(handle_, data, length, out, out_length);
}
CryptoError *CryptoPasswordHasher::last_error() { return copy_error(module_->password_hasher.last_error(handle_)); }

CryptoStream::~CryptoStream() {
    if (handle_) module_->stream.destroy(handle_);
}
int CryptoStream::setup(int is_server, CryptoOption *options) {
    // A stream without a handle fails here with its own code, since there is no module object to
    // ask.
    if (!handle_) {
        crypto_error_reset(&err_);
        err_.code = OVCI_FLAG | CRYPTO_NO_MEMORY;
        return 1;
    }
    return module_->stream.setup(handle_, is_server, options);
}
CryptoStreamConn *CryptoStream::create_connection(const OVCIIoTable *io, CryptoOption *options, void *connection) {
    crypto_error_reset(&err_);
    // The module's create function may put its own messages into this record; naming the module
    // lets them be freed through its Error table later.
    err_.module = module_;
    // A module that has no connection support leaves create null, which ends in the same code as a
    // missing handle.
    if (!handle_ || !module_->stream_conn.create) {
        err_.code = OVCI_FLAG | CRYPTO_NO_MEMORY;
        return nullptr;
    }
    void *h = module_->stream_conn.create(handle_, io, options, connection, &err_);
    // The reason for the failure is whatever create wrote to err_. Read it through error_record(),
    // because last_error() on a stream with a handle overwrites the record.
    if (!h) return nullptr;
    auto *c = new (std::nothrow) CryptoStreamConn(h, module_);
    if (!c) {
        // No wrapper took over the new connection, so it must be destroyed here or it would leak.
        module_->stream_conn.destroy(h);
        err_.code = OVCI_FLAG | CRYPTO_NO_MEMORY;
    }
    return c;
}
CryptoError *CryptoStream::last_error() {
    // Without a handle the record already holds the code set by setup or create_connection, and
    // the module cannot be asked.
    if (!handle_) return &err_;
    return copy_error(module_->stream.last_error(handle_));
}

// Destroys only the connection; the stream that created it is a separate wrapper with its own
// lifetime.
CryptoStreamConn::~CryptoStreamConn() {
    if (handle_) module_->stream_conn.destroy(handle_);
}
int CryptoStreamConn::read(void *buffer, uint32_t length, uint32_t *count) {
    return module_->stream_conn.read(handle_, buffer, length, count);
}
int CryptoStreamConn::write(const void *data, uint32_t length) {
    return module_->stream_conn.write(handle_, data, length);
}
// Connection errors are copied to the connection's own record, leaving the stream's record
// untouched.
CryptoError *CryptoStreamConn::last_error() { return copy_error(module_->stream_conn.last_error(handle_)); }
