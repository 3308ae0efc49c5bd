// The page store facade: the one object through which the engine reaches
// what depends on the physical layout of database files: the file set,
// header pages and header images, page images, page bitmaps over real
// pages, temporary pages, the checkpoint log and page encoding. It keeps no
// database state: every operation names the database, file, cache entry or
// image it works on, latches the pages it touches for the call only and
// forwards to the class that owns the work. Made by the store entry point
// (interface version 3715); the reference count is plain because only
// start-up and shutdown take and drop references.
#pragma once

#include <stdint.h>

#include "engine/store/database_file.h"
#include "engine/store/db_page.h"

struct CacheInfo;
struct HeaderSettings;
struct OSFile;
class a_page_bit_map;

enum : uint32_t {
    STORE_INTERFACE_VERSION = 3715,
    STORE_KIND_BUILTIN = 9,
    STORE_HEAP_TAG = 37,
    STORE_FILE_HEAP_TAG = 599,
};

// File status codes of the header operations (kind OSF_KIND_FILE).
enum : int {
    STORE_ERR_HEADER = -30000,  // header unreadable, short or not the expected one
    STORE_ERR_OTHER_DATABASE = -29995,
    STORE_ERR_TEXTS = -29965,
    STORE_ERR_SHORT_LOG_PAGE = -29962,
};

// Page-list pages (usage 14): count at 18, link at 20, entries from 24.
enum : uint32_t { LIST_OFF_COUNT = 18, LIST_OFF_LINK = 20, LIST_OFF_ENTRIES = 24 };
// Chain pages: next link at 24, previous link at 28 (28-bit indexes).
enum : uint32_t { CHAIN_OFF_VALUE16 = 18, CHAIN_OFF_VALUE32 = 20, CHAIN_OFF_NEXT = 24, CHAIN_OFF_PREV = 28 };

// The common base of the engine's service objects: a query by interface id,
// then reference counting.
class OVUnknown {
public:
    virtual int QueryInterface(const void *interface_id, void **out) = 0;
    virtual int32_t AddRef() = 0;
    virtual int32_t Release() = 0;
    virtual ~OVUnknown() = default;
    virtual void DeleteThis() = 0;
};

// What the rest of the engine calls. Operations that reach table storage,
// the catalog, backups, cleanable sets and whole-file copies are added as
// those parts of the store exist.
class IPhysicalStore : public OVUnknown {
public:
    // Header fields of a database's main header page (fetched from the
    // cache, latched for the call; writes mark the page changed).
    virtual uint32_t GetHeaderWord168(DbFileDatabase *db) = 0;
    virtual void SetHeaderWord168(DbFileDatabase *db, uint32_t value) = 0;
    virtual void MarkDatabaseComplete(DbFileDatabase *db) = 0;
    virtual uint32_t ExchangeHeaderSignature(DbFileDatabase *db, uint32_t value) = 0;

    // File headers (status pairs; kind OSF_KIND_FILE with the codes above).
    virtual OSStatus OpenSystemFileHeader(OSFile *file, HeaderSettings *info, void *header_buffer, bool creating,
                                          const char *key) = 0;
    virtual OSStatus CheckDbspaceHeader(const HeaderSettings *info, void *header_buffer, OSFile *file,
                                        uint32_t expected_page_number, bool creating) = 0;
    virtual OSStatus OpenLogHeader(HeaderSettings *info, OSFile *log, const char *key, uint32_t stamp) = 0;
    // As OpenLogHeader, then finds the log's end: info->log_end is set only
    // when every page needed was read; a failure leaves it as it was (see
    // store_prefer_other_log).
    virtual OSStatus OpenLogHeaderAndFindEnd(HeaderSettings *info, OSFile *log, const char *key, uint32_t stamp) = 0;

    // Page-image operations.
    virtual void FormatPage10(void *image, DbFileDatabase *db) = 0;
    virtual void SetHeaderText564(void *header_image, const char *text, uint32_t length) = 0;
    virtual uint32_t GetTablePageOwner(const void *image) = 0;
    virtual uint32_t ListPageCapacity(DbFileDatabase *db) = 0;
    virtual void FormatListPage(DbFileDatabase *db, void *image, const uint32_t *entries, uint16_t count,
                                a_page_number link) = 0;
    virtual bool UndoListIsNonEmpty(DbFileDatabase *db) = 0;
    virtual uint16_t ReadListPage(const void *image, uint32_t *destination, a_page_number *link) = 0;
    virtual void ClearListPage(void *image) = 0;
    virtual a_page_number FindChainEnd(DbFileDatabase *db, a_page_number first, uint16_t *value) = 0;

    // The file set.
    virtual void FreeAllFiles(DbFileDatabase *db) = 0;
    virtual void RecordFileOpen(DbFileDatabase *db, IDatabaseFile *file, bool open) = 0;
    virtual bool IsFileOpenFlagSet(DbFileDatabase *db, a_page_number page) = 0;
    virtual bool GrowFile(DbFileDatabase *db, uint32_t dbspace, uint32_t n, bool format_all) = 0;
    virtual IDatabaseFile *GetLogFile(DbFileDatabase *db) = 0;
    virtual int BeginFileCheckpoint(DbFileDatabase *db) = 0;
    virtual bool EndFileCheckpoint(DbFileDatabase *db) = 0;
    virtual void RecoverFromCheckpointLog(DbFileDatabase *db) = 0;
    virtual OSStatus CreateDbspaceFile(DbFileDatabase *db, const char *name, uint32_t dbspace) = 0;
    virtual void DropDbspace(DbFileDatabase *db, uint32_t dbspace) = 0;
    // A new formatted page of the temporary file with the usage code (its
    // body cleared from the usage's header length; a hash index page, usage
    // 8, is left for the index to format). Answers the cache entry latched
    // exclusive; the caller releases the latch with cache_release_page.
    virtual CacheInfo *NewTempPage(DbFileDatabase *db, uint8_t usage) = 0;
    virtual OSStatus OpenDbspaceFile(DbFileDatabase *db, const char *name, uint32_t dbspace) = 0;
    // Gives a page back to its file (the temporary file's pages too). The
    // page must not be latched by the caller.
    virtual void ReleaseDbPage(DbFileDatabase *db, a_page_number page, uint8_t usage, uint32_t owner) = 0;
    virtual uint32_t ReleaseBitmapPages(DbFileDatabase *db, a_page_bit_map *bitmap, uint8_t usage, uint32_t owner) = 0;
    virtual void CloseAllFiles(DbFileDatabase *db) = 0;
    virtual void DeleteAllFiles(DbFileDatabase *db) = 0;
    virtual void SetHeaderWord240(DbFileDatabase *db, uint64_t value) = 0;
    virtual OSStatus OpenMainFiles(DbFileDatabase *db, const char *name) = 0;
    virtual bool GetFileBytes(DbFileDatabase *db, uint32_t dbspace, uint32_t *high, uint32_t *low) = 0;
    virtual bool GetFileInfo(DbFileDatabase *db, uint32_t dbspace, const char **name, uint32_t *pages,
                             uint32_t *fragments) = 0;
    virtual bool IsDbspaceValid(DbFileDatabase *db, uint32_t dbspace) = 0;
    virtual void ClearUndoList(DbFileDatabase *db) = 0;
    virtual uint32_t GetStoreKind() = 0;
    virtual void SetHeaderWord240Flagged(DbFileDatabase *db, uint64_t value) = 0;
    virtual a_page_number PageNumberOfHeader(const void *image) = 0;
    virtual void SetPageFlag8(void *image, bool on) = 0;
    // Page encoding of one image of the database's main file geometry.
    virtual bool DecodePage(DbFileDatabase *db, void *image, a_page_number page) = 0;
    virtual bool EncodePage(DbFileDatabase *db, void *image, a_page_number page) = 0;
    virtual void SetPageFlag4(void *image, bool on) = 0;
    virtual a_page_number PageNumberOf(const void *image) = 0;
    virtual void SplitPageNumber(a_page_number page, uint32_t *index, uint32_t *dbspace) = 0;
    virtual bool IsRowOnPage(const void *row_ref, uint16_t row, a_page_number page) = 0;
    virtual void GetRowLocation(const void *image, uint16_t offset, uint32_t *owner, uint8_t *usage,
                                uint16_t *position) = 0;

    // Header images.
    virtual uint64_t GetLogOffset(const void *header_image) = 0;
    virtual uint32_t TestHeaderFlags(const void *header_image, uint32_t mask) = 0;
    virtual void SetHeaderFlags(void *header_image, uint32_t bits) = 0;
    virtual void ClearHeaderFlags(void *header_image) = 0;
    virtual void SetCapabilityBlock(void *header_image, const uint32_t words[4]) = 0;
    virtual bool IsDbspaceOpenFlagSet(const void *header_image, uint32_t dbspace) = 0;
    virtual bool AnyDbspaceOpen(const void *header_image, bool ignore_log, uint32_t *header_minute) = 0;
    virtual bool IsFilePageCountOther(const void *header_image, uint32_t pages) = 0;
    virtual void SetFilePageCount(void *header_image, uint32_t pages) = 0;
    virtual uint64_t GetHeaderWord240(const void *header_image) = 0;
    virtual uint8_t GetHeaderEncryptionKind(const void *header_image) = 0;
    virtual bool CheckHeaderVersion(const void *header_image, uint16_t *version, uint16_t *current) = 0;

    // Page images (chain pages, the reserved page kinds).
    virtual void FormatPage9(void *image, DbFileDatabase *db) = 0;
    virtual void SetPageWord18(void *image, uint16_t value) = 0;
    virtual uint16_t GetPageWord18(const void *image) = 0;
    virtual void InitChainPage(void *image, uint16_t value16, uint32_t value32) = 0;
    virtual void LinkChainPages(void *image, void *other) = 0;
    // Frees the entry's page (held latched exclusive by the caller, gone
    // afterwards) and answers its next chain page latched exclusive, or null.
    virtual CacheInfo *FreeChainPage(DbFileDatabase *db, CacheInfo *entry) = 0;
    virtual a_page_number NextChainPage(const void *image) = 0;

    virtual IDatabaseFile *CreateFileObject(DbFileDatabase *db, uint32_t dbspace) = 0;
    // A bitmap of the dbspace whose pages come from the database's files
    // through the cache (Write and Load use real pages).
    virtual a_page_bit_map *CreatePageBitMap(DbFileDatabase *db, uint16_t dbspace, bool release_on_destroy) = 0;
    virtual void NoOp120() = 0;
    // Writes the stamp into byte 42 of every open file's header.
    virtual void SetDatabaseStamp(DbFileDatabase *db, uint32_t stamp) = 0;

    // The root page (index in dbspace 0) of the catalog's built-in index,
    // the primary key of ISYSTABCOL, kept in the main header page at byte
    // 146 (0: the database has none recorded). Setting it marks the header
    // page changed, so a checkpoint writes it with the index pages.
    virtual uint32_t CatalogIndexRoot(DbFileDatabase *db) = 0;
    virtual void SetCatalogIndexRoot(DbFileDatabase *db, uint32_t root) = 0;
    // A table's pages rewritten encrypted (EncryptTable) or in plain
    // (DecryptTable): every page of the given page sets (the table's two
    // and those of each of its physical indexes) gets or loses flag 0x04
    // and is marked changed, so the next write encodes it so. Answers 1;
    // 0 when a page could not be brought in (pages before it are changed).
    virtual int EncryptTable(DbFileDatabase *db, a_page_bit_map *const *sets, uint32_t count) = 0;
    virtual int DecryptTable(DbFileDatabase *db, a_page_bit_map *const *sets, uint32_t count) = 0;
};

class TarrowStore final : public IPhysicalStore {
public:
    TarrowStore(void *library, uint16_t store_index) : library_(library), store_index_(store_index) {}

    int QueryInterface(const void *interface_id, void **out) override;
    int32_t AddRef() override;
    int32_t Release() override;
    ~TarrowStore() override;
    void DeleteThis() override;

    uint32_t GetHeaderWord168(DbFileDatabase *db) override;
    void SetHeaderWord168(DbFileDatabase *db, uint32_t value) override;
    void MarkDatabaseComplete(DbFileDatabase *db) override;
    uint32_t ExchangeHeaderSignature(DbFileDatabase *db, uint32_t value) override;
    OSStatus OpenSystemFileHeader(OSFile *file, HeaderSettings *info, void *header_buffer, bool creating,
                                  const char *key) override;
    OSStatus CheckDbspaceHeader(const HeaderSettings *info, void *header_buffer, OSFile *file,
                                uint32_t expected_page_number, bool creating) override;
    OSStatus OpenLogHeader(HeaderSettings *info, OSFile *log, const char *key, uint32_t stamp) override;
    OSStatus OpenLogHeaderAndFindEnd(HeaderSettings *info, OSFile *log, const char *key, uint32_t stamp) override;
    void FormatPage10(void *image, DbFileDatabase *db) override;
    void SetHeaderText564(void *header_image, const char *text, uint32_t length) override;
    uint32_t GetTablePageOwner(const void *image) override;
    uint32_t ListPageCapacity(DbFileDatabase *db) override;
    void FormatListPage(DbFileDatabase *db, void *image, const uint32_t *entries, uint16_t count,
                        a_page_number link) override;
    bool UndoListIsNonEmpty(DbFileDatabase *db) override;
    uint16_t ReadListPage(const void *image, uint32_t *destination, a_page_number *link) override;
    void ClearListPage(void *image) override;
    a_page_number FindChainEnd(DbFileDatabase *db, a_page_number first, uint16_t *value) override;
    void FreeAllFiles(DbFileDatabase *db) override;
    void RecordFileOpen(DbFileDatabase *db, IDatabaseFile *file, bool open) override;
    bool IsFileOpenFlagSet(DbFileDatabase *db, a_page_number page) override;
    bool GrowFile(DbFileDatabase *db, uint32_t dbspace, uint32_t n, bool format_all) override;
    IDatabaseFile *GetLogFile(DbFileDatabase *db) override;
    int BeginFileCheckpoint(DbFileDatabase *db) override;
    bool EndFileCheckpoint(DbFileDatabase *db) override;
    void RecoverFromCheckpointLog(DbFileDatabase *db) override;
    OSStatus CreateDbspaceFile(DbFileDatabase *db, const char *name, uint32_t dbspace) override;
    void DropDbspace(DbFileDatabase *db, uint32_t dbspace) override;
    CacheInfo *NewTempPage(DbFileDatabase *db, uint8_t usage) override;
    OSStatus OpenDbspaceFile(DbFileDatabase *db, const char *name, uint32_t dbspace) override;
    void ReleaseDbPage(DbFileDatabase *db, a_page_number page, uint8_t usage, uint32_t owner) override;
    uint32_t ReleaseBitmapPages(DbFileDatabase *db, a_page_bit_map *bitmap, uint8_t usage, uint32_t owner) override;
    void CloseAllFiles(DbFileDatabase *db) override;
    void DeleteAllFiles(DbFileDatabase *db) override;
    void SetHeaderWord240(DbFileDatabase *db, uint64_t value) override;
    OSStatus OpenMainFiles(DbFileDatabase *db, const char *name) override;
    bool GetFileBytes(DbFileDatabase *db, uint32_t dbspace, uint32_t *high, uint32_t *low) override;
    bool GetFileInfo(DbFileDatabase *db, uint32_t dbspace, const char **name, uint32_t *pages,
                     uint32_t *fragments) override;
    bool IsDbspaceValid(DbFileDatabase *db, uint32_t dbspace) override;
    void ClearUndoList(DbFileDatabase *db) override;
    uint32_t GetStoreKind() override { return STORE_KIND_BUILTIN; }
    void SetHeaderWord240Flagged(DbFileDatabase *db, uint64_t value) override;
    a_page_number PageNumberOfHeader(const void *image) override;
    void SetPageFlag8(void *image, bool on) override;
    bool DecodePage(DbFileDatabase *db, void *image, a_page_number page) override;
    bool EncodePage(DbFileDatabase *db, void *image, a_page_number page) override;
    void SetPageFlag4(void *image, bool on) override;
    a_page_number PageNumberOf(const void *image) override;
    void SplitPageNumber(a_page_number page, uint32_t *index, uint32_t *dbspace) override;
    bool IsRowOnPage(const void *row_ref, uint16_t row, a_page_number page) override;
    void GetRowLocation(const void *image, uint16_t offset, uint32_t *owner, uint8_t *usage,
                        uint16_t *position) override;
    uint64_t GetLogOffset(const void *header_image) override;
    uint32_t TestHeaderFlags(const void *header_image, uint32_t mask) override;
    void SetHeaderFlags(void *header_image, uint32_t bits) override;
    void ClearHeaderFlags(void *header_image) override;
    void SetCapabilityBlock(void *header_image, const uint32_t words[4]) override;
    bool IsDbspaceOpenFlagSet(const void *header_image, uint32_t dbspace) override;
    bool AnyDbspaceOpen(const void *header_image, bool ignore_log, uint32_t *header_minute) override;
    bool IsFilePageCountOther(const void *header_image, uint32_t pages) override;
    void SetFilePageCount(void *header_image, uint32_t pages) override;
    uint64_t GetHeaderWord240(const void *header_image) override;
    uint8_t GetHeaderEncryptionKind(const void *header_image) override;
    bool CheckHeaderVersion(const void *header_image, uint16_t *version, uint16_t *current) override;
    void FormatPage9(void *image, DbFileDatabase *db) override;
    void SetPageWord18(void *image, uint16_t value) override;
    uint16_t GetPageWord18(const void *image) override;
    void InitChainPage(void *image, uint16_t value16, uint32_t value32) override;
    void LinkChainPages(void *image, void *other) override;
    CacheInfo *FreeChainPage(DbFileDatabase *db, CacheInfo *entry) override;
    a_page_number NextChainPage(const void *image) override;
    IDatabaseFile *CreateFileObject(DbFileDatabase *db, uint32_t dbspace) override;
    a_page_bit_map *CreatePageBitMap(DbFileDatabase *db, uint16_t dbspace, bool release_on_destroy) override;
    void NoOp120() override {}
    void SetDatabaseStamp(DbFileDatabase *db, uint32_t stamp) override;
    uint32_t CatalogIndexRoot(DbFileDatabase *db) override;
    void SetCatalogIndexRoot(DbFileDatabase *db, uint32_t root) override;
    int EncryptTable(DbFileDatabase *db, a_page_bit_map *const *sets, uint32_t count) override;
    int DecryptTable(DbFileDatabase *db, a_page_bit_map *const *sets, uint32_t count) override;

    int32_t reference_count() const { return references_; }

private:
    int32_t references_ = 0;
    void *library_;
    uint16_t store_index_;
};

// The engine's side of the store entry: registers the store interface with
// its library handle and store index; non-zero on success.
class StoreRegistrar {
public:
    virtual int RegisterStore(IPhysicalStore *store, int flags, void *library, uint16_t store_index) = 0;

protected:
    ~StoreRegistrar() = default;
};

// The store entry point of the built-in store (module 0): answers 0 unless
// the interface version is 3715 and the registration succeeded.
int store_builtin_entry(uint32_t interface_version, StoreRegistrar *support, void *library, uint16_t store_index,
                        uint32_t setting1, uint32_t setting2);
// The second settings value kept by the entry point (the checkpoint log's
// large-buffer switch).
bool store_large_log_buffer();
// The built-in facade of the process, made on first use (for code that has
// no store of its own yet, and tests). It holds one reference of its own.
IPhysicalStore *tarrow_store();

// Clears a page's body from its usage code's header length up to the
// trailer when clear is set or the clearing switch is on; a hash index page
// (usage 8) is left to the index. db null: the cache's page size.
void FormatPageBody(void *image, DbFileDatabase *db, bool clear);
// The process-wide clearing switch: on once a database that may encrypt
// tables is opened, never off again.
void store_set_clear_pages();
bool store_clear_pages();

// Which of two transaction logs with the same start offset to keep: the
// current one unless the other's end was found and lies beyond it. A log
// whose end could not be read is never chosen over one whose end is known,
// and is never the one to replay. Answers true to take the other log.
bool store_prefer_other_log(const HeaderSettings *current, OSStatus current_status, const HeaderSettings *other,
                            OSStatus other_status);
