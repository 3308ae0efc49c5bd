// Foreign-key descriptions for the shared SQL layer: SysFKey, seen as IFKey,
// names one foreign key by its child (foreign) table and index and its
// parent (primary) table, with its name and three flags. Descriptions come
// from the catalog (ISYSFKEY with the key's ISYSIDX row; no index
// reference) or from a loaded definition's foreign-key indexes (with the
// in-memory index). Both give the same ids and name for the same key.
// A description belongs to one worker: its count is a plain integer.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "engine/store/tarrow_store.h"
#include "engine/values/engine_support.h"

class Database;
class TableDef;
class an_index;

extern const a_interface_id kIFKeyId;

enum : uint8_t { FKEY_FLAG_CHECK_ON_COMMIT = 0x01, FKEY_FLAG_NULLS = 0x02, FKEY_FLAG_NOT_ENFORCED = 0x04 };

class IFKey {
public:
    virtual int QueryInterface(const void *interface_id, void **out) = 0;
    virtual int32_t AddRef() = 0;
    virtual int32_t Release() = 0;
    virtual uint32_t ForeignTableId() = 0;
    virtual uint32_t ForeignIndexId() = 0;
    virtual uint32_t PrimaryTableId() = 0;
    virtual int CheckOnCommit() = 0;
    virtual int NullsFlag() = 0;
    virtual int NotEnforced() = 0;
    virtual const char *Name() = 0;
    // The key column pair after the one whose child column id is
    // *column_id (0: the first): the child column id in *column_id and its
    // parent column id in *value, answering 1; past the last pair both
    // become 0 and the answer is 0.
    virtual int NextColumnPair(uint32_t *column_id, uint32_t *value) = 0;

protected:
    virtual ~IFKey() = default;
};

class SysFKey final : public IFKey {
public:
    SysFKey(Database *db, an_index *index, uint32_t primary_table, uint32_t foreign_table, uint32_t foreign_index,
            const char *name, uint8_t flags);
    int QueryInterface(const void *interface_id, void **out) override;
    int32_t AddRef() override { return ++refs_; }
    int32_t Release() override;
    uint32_t ForeignTableId() override { return foreign_table_; }
    uint32_t ForeignIndexId() override { return foreign_index_; }
    uint32_t PrimaryTableId() override { return primary_table_; }
    int CheckOnCommit() override { return (flags_ & FKEY_FLAG_CHECK_ON_COMMIT) ? 1 : 0; }
    int NullsFlag() override { return (flags_ & FKEY_FLAG_NULLS) ? 1 : 0; }
    int NotEnforced() override { return (flags_ & FKEY_FLAG_NOT_ENFORCED) ? 1 : 0; }
    const char *Name() override { return name_.c_str(); }
    // A key bound to an index walks its key entries (the entry value: the
    // parent's column id); one read from the catalog walks the ISYSIDXCOL
    // rows of its index.
    int NextColumnPair(uint32_t *column_id, uint32_t *value) override;
    an_index *index() const { return index_; }
    uint8_t flags() const { return flags_; }

private:
    ~SysFKey() override = default;
    int32_t refs_ = 0;
    Database *db_;
    an_index *index_;
    uint32_t primary_table_, foreign_table_, foreign_index_;
    std::string name_;
    uint8_t flags_;
};

// The foreign keys of a table read from the catalog: as child (its
// ISYSFKEY rows by foreign_table_id) or as parent (by primary_table_id),
// only the one whose index is named name when a name is given. Each
// description is handed out with one reference.
std::vector<SysFKey *> cat_fkeys_from_catalog(Database *db, uint32_t table_id, bool as_parent,
                                               const char *name);
// The foreign keys of a loaded definition, from its foreign-key indexes.
std::vector<SysFKey *> cat_fkeys_from_table(TableDef *def);
