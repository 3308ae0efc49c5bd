// The checkpoint of a database: the one entry db_checkpoint, run on the
// current worker for its connection's database under the database's
// checkpoint gate (entered exclusively) and engine-wide exclusive access.
// Its core writes the checkpoint records into the transaction log (when the
// log is open for appending), the directory of open rollback logs into page
// 8, then lets the page store begin its checkpoint, writes every changed page
// of the database through the cache and ends the page store's checkpoint,
// which stamps the database header with the log position recovery starts
// from. The database's own Checkpoint* operations are declared with the
// database (engine/server/database.h) and defined here.
//
// A forced checkpoint (and one that truncates the log or runs nested in an
// exclusive access) writes the cache inside exclusive access and shows in
// the log as record 12; an automatic one writes it with exclusive access
// left and the gate handed over to its connection, and shows as a start
// (50) and an end (51) with other connections' records between them.
#pragma once
#include <stdint.h>

#include <functional>

// CKPT_FAILED: the checkpoint ran and failed (a page write, a sync or the
// rollback-log directory failed); the database's files are as the last good
// checkpoint left them.
enum : int { CKPT_DONE = 715, CKPT_NOT_ADMITTED = 534, CKPT_FAILED = 680 };
// Console messages at the start and the end of a checkpoint (printed only
// while the database flag 0x80 is set).
enum : uint32_t { CKPT_MSG_START = 8544, CKPT_MSG_END = 8545 };

// force: always write the records and flush (otherwise only the automatic
// checkpoint's own or a store extension's checkpoint does); reserved has no
// effect; release_mode hands the gate over to the connection at the end;
// wait: retry the gate entry until admitted (a pending cancel is held back
// meanwhile and put back at the end). 715, 680 when the checkpoint failed,
// or 534 when wait is 0 and the gate did not admit the checkpoint.
int db_checkpoint(int force, int reserved, int release_mode, int wait);
// A forced, waiting checkpoint that runs inside under the same exclusive
// access once the checkpoint succeeded, so that nothing changes between
// the two (the image backup starts its backup mode there). 715 when both
// went well, else 680 (inside does not run after a failed checkpoint).
int db_checkpoint_then(const std::function<bool()> &inside);
