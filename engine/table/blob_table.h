// What long values need of the table that owns them: its id, the dbspace
// file its pages come from, latched pages and segment placing (TablePages),
// and membership of pages in the table's extension arena. The table layout
// provides it; BlobTableSource opens a table's storage by id for the code
// that meets a value without its row's table at hand (releasing values
// whose last reference went, values copied into work tables).
#pragma once

#include <stdint.h>

class IDatabaseFile;
class TablePages;
struct DbFileDatabase;
struct CacheInfo;
struct a_blob_bucket;
class BlobRefIndex;

class BlobTable {
public:
    virtual ~BlobTable() = default;
    virtual uint32_t TableId() = 0;
    // The page store's database record and the cache's database number.
    virtual DbFileDatabase *FileDatabase() = 0;
    virtual uint32_t Database() = 0;
    // The file of the table's dbspace and its number.
    virtual IDatabaseFile *File() = 0;
    virtual uint16_t Dbspace() = 0;
    virtual TablePages *Pages() = 0;
    // An engine work table (rows copied from other tables), a temporary
    // table, a definition already closed.
    virtual bool IsWorkTable() { return false; }
    virtual bool IsTemporary() { return false; }
    virtual bool IsClosed() { return false; }
    // Pages a long value took for itself join the extension arena; freeing
    // the value takes them out again.
    virtual void ArenaAdd(uint32_t page_index) = 0;
    virtual void ArenaRemove(uint32_t page_index) = 0;
    virtual bool ArenaContains(uint32_t page_index) = 0;
    // Removes one segment of a single-segment value from its page, which
    // the caller holds latched exclusively and prepared for change; the
    // latch goes. The table's storage gives a page left without segments
    // back to the file.
    virtual void RemoveSegment(CacheInfo *entry, uint16_t slot);
    // The entry buckets of the table's single-segment values (47, made on
    // first use; none: the database's store keeps them). Entries of a
    // table's buckets go with the table.
    virtual a_blob_bucket *EntryBuckets() { return nullptr; }
    // A work table's index of shared long values (made on first use; the
    // table's storage keeps and destroys it).
    virtual BlobRefIndex **RefIndexSlot() { return nullptr; }
};

class BlobTableSource {
public:
    virtual ~BlobTableSource() = default;
    // The table's storage under a shared schema lock, or none with the
    // reason (a lock time-out, a dropped table) raised for the request.
    virtual BlobTable *OpenTable(uint32_t table_id) = 0;
    virtual void ReleaseTable(BlobTable *table) = 0;
};
