// The catalog's object for one dbspace: a reference-counted snapshot of one
// ISYSFILE row (file id, file name, dbspace name, store type) offered
// through IFile, with an optional extension record of per-dbspace values
// that only its setters fill. Built from a positioned cursor, by file id or
// by dbspace name; an object built for no row has found = 0 and no names,
// and its maker deletes it (DeleteThis) without further use.
#pragma once

#include <stdint.h>

#include <atomic>

class Database;
struct a_catalog_cursor;

class IFile {
public:
    virtual int Query() = 0;
    virtual int32_t AddRef() = 0;
    virtual int32_t Release() = 0;
    virtual uint16_t FileId() = 0;
    virtual const char *FileName() = 0;
    virtual const char *DbspaceName() = 0;
    virtual uint8_t StoreType() = 0;
    virtual uint64_t ExtensionA() = 0;
    virtual const char *ExtensionShortText() = 0;
    virtual const char *ExtensionLongText() = 0;
    virtual uint64_t ExtensionB() = 0;
    virtual uint64_t ExtensionC() = 0;
    virtual uint32_t ExtensionD() = 0;
    virtual uint32_t ExtensionE() = 0;
    virtual uint32_t ExtensionF() = 0;
    virtual void SetExtensionShortText(const char *text) = 0;
    virtual void SetExtensionLongText(const char *text) = 0;
    virtual void SetExtensionB(uint64_t v) = 0;
    virtual void SetExtensionC(uint64_t v) = 0;
    virtual void SetExtensionE(uint32_t v) = 0;
    virtual void SetExtensionF(uint32_t v) = 0;
    virtual void SetExtensionD(uint32_t v) = 0;
    virtual int Reserved() = 0;
    virtual ~IFile() = default;
    virtual void DeleteThis() = 0;
};

enum : uint32_t { SYSFILE_SHORT_TEXT = 30, SYSFILE_LONG_TEXT = 128 };

class SysfileCursor final : public IFile {
public:
    explicit SysfileCursor(a_catalog_cursor *row);
    SysfileCursor(Database *db, uint16_t file_id);
    SysfileCursor(Database *db, const char *dbspace_name);
    ~SysfileCursor() override;
    SysfileCursor(const SysfileCursor &) = delete;
    SysfileCursor &operator=(const SysfileCursor &) = delete;

    int Query() override { return 1; }
    int32_t AddRef() override { return refs_.fetch_add(1) + 1; }
    int32_t Release() override;
    uint16_t FileId() override { return file_id_; }
    const char *FileName() override { return file_name_; }
    const char *DbspaceName() override { return dbspace_name_; }
    uint8_t StoreType() override { return store_type_; }
    uint64_t ExtensionA() override { return ext_ ? ext_->a : 0; }
    const char *ExtensionShortText() override { return ext_ ? ext_->short_text : nullptr; }
    const char *ExtensionLongText() override { return ext_ ? ext_->long_text : nullptr; }
    uint64_t ExtensionB() override { return ext_ ? ext_->b : 0; }
    uint64_t ExtensionC() override { return ext_ ? ext_->c : 0; }
    uint32_t ExtensionD() override { return ext_ ? ext_->d : 0; }
    uint32_t ExtensionE() override { return ext_ ? ext_->e : 0; }
    uint32_t ExtensionF() override { return ext_ ? ext_->f : 0; }
    void SetExtensionShortText(const char *text) override;
    void SetExtensionLongText(const char *text) override;
    void SetExtensionB(uint64_t v) override { Extension()->b = v; }
    void SetExtensionC(uint64_t v) override { Extension()->c = v; }
    void SetExtensionE(uint32_t v) override { Extension()->e = v; }
    void SetExtensionF(uint32_t v) override { Extension()->f = v; }
    void SetExtensionD(uint32_t v) override { Extension()->d = v; }
    int Reserved() override { return 0; }
    void DeleteThis() override { delete this; }

    bool found() const { return found_; }
    bool changed() const { return changed_; }
    int32_t references() const { return refs_.load(); }
    // The next object of a list that holds dbspace objects (the catalog
    // services' list).
    SysfileCursor *next = nullptr;

private:
    struct an_extension {
        char *short_text = nullptr, *long_text = nullptr;
        uint64_t a = 0, b = 0, c = 0;
        uint32_t d = 0, e = 0, f = 0;
    };
    void Read(a_catalog_cursor *row);
    an_extension *Extension();

    uint16_t file_id_ = 0;
    char *file_name_ = nullptr, *dbspace_name_ = nullptr;
    uint8_t store_type_ = 0;
    bool found_ = false;
    std::atomic<int32_t> refs_{0};
    an_extension *ext_ = nullptr;
    bool changed_ = false;
};
