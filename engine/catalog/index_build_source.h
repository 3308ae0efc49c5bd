// The row source of an index build: every row of the index's table with its
// row id and its index key, in table order (mode 0) or in key order (mode
// 1). The build of a B-link tree reads it and may close it and open it
// again in the other mode (its restart).
//
// How it is made here: mode 0 reads the table through a catalog cursor's
// table scan and builds each row's key from the row; mode 1 does the same
// scan and sorts what it read on its own (the rows are not run through an
// execution plan with a sort operator). Each row's key is encoded once, as
// it is read, into its order-preserving bytes (the same bytes the tree
// stores), and the sort compares those bytes; only keys whose column bytes
// pass the in-key limit also keep their row's values, which the comparison
// of two such keys needs. The encoded-key decision ("UCA" strings, short
// keys) is still made and reported, because it says whether the output row
// carries the encoded key: here every sorted key is carried encoded.
//
// What it guarantees: mode 1 yields exactly the keys mode 0 yields, each
// once, in index order (key columns by their order, then row id), so a
// build over either gives the same tree; reopening starts from the first
// row again. An error raised while reading stays pending and ends the
// rows (Next answers false with that status).
#pragma once

#include <stdint.h>

#include <vector>

#include "engine/table/blink_build.h"
#include "engine/table/index_key.h"
#include "engine/table/row_id.h"

class TableDef;
class Database;
class dfv_RowValues;
struct an_index_ref;
struct a_catalog_cursor;

// What the key-order mode decides for an index: whether the rows carry the
// encoded key (a string under the "UCA" collation, nothing unsuitable, an
// estimated size below 255), whether it is in the packed form (below 8),
// and the estimate.
struct a_build_key_plan {
    bool encoded = false;
    bool packed = false;
    bool rows_wanted = true;
    uint32_t estimate = 0;
};
a_build_key_plan cat_build_source_key_plan(const an_index_ref *ref, const Database *db);
// The debug flag that allows encoded keys (on unless switched off).
void cat_build_source_set_hash_sort(bool on);

class an_index_build_source final : public BLinkBuildSource {
public:
    an_index_build_source(an_index_ref *ref, TableDef *table);
    ~an_index_build_source() override;
    an_index_build_source(const an_index_build_source &) = delete;
    an_index_build_source &operator=(const an_index_build_source &) = delete;

    // Open (or reopen in the mode): false with the error pending when the
    // rows cannot be read.
    bool Open(int mode) override;
    // A source told to prefer key order sorts at once, whatever mode the
    // build asks first (a build over a large table sorts up front).
    void PreferKeyOrder(bool on) { prefer_key_order_ = on; }
    bool Next(an_index_key &key, int *status) override;
    void Close();

    // The row just read: in table order the scan's row; in key order only
    // a row whose key is too long for its stored bytes is kept (none for
    // the others, whose encoded keys are all the sort keeps).
    dfv_RowValues *row() const;
    // The key buffer of the entry points below, filled by their next.
    an_index_key &key() { return key_; }
    // Names the index the source builds (an index of its table).
    void SetReference(an_index_ref *ref) { ref_ = ref; }

    int mode() const { return mode_; }
    const a_build_key_plan &plan() const { return plan_; }
    a_row_id row_id() const { return rid_; }
    uint64_t rows_read() const { return rows_read_; }

private:
    struct an_entry {
        uint32_t offset;
        uint16_t length;
        uint8_t flags;
        int32_t values;  // index into kept_ (long keys), else -1
        a_row_id rid;
    };
    bool ReadAll();
    bool Less(const an_entry &a, const an_entry &b) const;

    an_index_ref *ref_;
    TableDef *table_;
    a_build_key_plan plan_;
    int mode_ = -1;
    bool prefer_key_order_ = false;
    a_catalog_cursor *cursor_ = nullptr;
    a_row_id rid_{0, 0, ROW_NO_SLOT};
    uint64_t rows_read_ = 0;
    uintptr_t heap_ = 0;  // the kept rows of long keys
    std::vector<uint8_t> bytes_;
    std::vector<an_entry> entries_;
    std::vector<dfv_RowValues *> kept_;
    size_t at_ = 0;
    int32_t current_kept_ = -1;  // the kept row of the key-order entry just read
    an_index_key key_;
};

// The row source by its entry points, over an_index_build_source. open
// names the index (whose table must be the source's) and opens in the
// mode; reopen opens again in the mode, from the first row (the key
// buffer's values are kept); next answers 1 when a row was read (0 at the
// end or with an error pending on the request); key is the key buffer
// filled for that row (its row id included); row and row_id the row (see
// row()) and its id; close ends the reading and frees the key buffer's
// values.
bool cat_build_source_open(an_index_build_source *source, an_index_ref *ref, int mode);
bool cat_build_source_reopen(an_index_build_source *source, int mode);
int cat_build_source_next(an_index_build_source *source);
an_index_key *cat_build_source_key(an_index_build_source *source);
dfv_RowValues *cat_build_source_row(const an_index_build_source *source);
a_row_id cat_build_source_row_id(const an_index_build_source *source);
void cat_build_source_close(an_index_build_source *source);
