// Whole-index operations of a B-link tree that fill or empty it: the bulk
// build over a table's rows, reorganising into fresh pages, truncating, and
// checking a new constraint over the entries already there.
//
// They run with the table locked by their caller, so nothing but the
// operation itself changes the tree meanwhile; a failure leaves the
// entries inserted so far, which the caller's statement rolls back.
#pragma once

#include <stdint.h>

#include "engine/table/blink.h"

// The rows a build indexes (the index build row source of the catalog):
// mode 0 yields every row's key in table order, mode 1 the keys already in
// key order; each key is a data key carrying its row id.
class BLinkBuildSource {
public:
    virtual ~BLinkBuildSource() = default;
    virtual bool Open(int mode) = 0;
    // The next key; false at the end, with *status the error pending on
    // the request (715 when none).
    virtual bool Next(an_index_key &key, int *status) = 0;
    // Pages the connection has read from disk so far (the build switches
    // to key order when inserts keep reading them).
    virtual uint64_t DiskReads() { return 0; }
};

enum : int { BLINK_BUILD_TABLE_ORDER = 0, BLINK_BUILD_KEY_ORDER = 1 };
// Rows between cancel checks, and the disk-reading inserts of a batch of
// that many rows above which a build starts again in key order.
constexpr unsigned BLINK_BUILD_BATCH = 100;
constexpr unsigned BLINK_BUILD_RESTART_READS = 5;
// Pages of one block of the build's page allocator.
constexpr uint32_t BLINK_BUILD_BLOCK = 8;

// The previous insert of a build, reused while keys ascend.
struct a_blink_append {
    bool valid = false;
    a_blink_path path;
    an_index_key last;
    uint64_t splits = 0;
};
