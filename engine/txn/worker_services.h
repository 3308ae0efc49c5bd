// What the page store asks of the worker layer: its own word in the current
// worker's context, the engine status, temporary file names and the
// classification of an operator's answer.
#pragma once
#include <stddef.h>
#include <stdint.h>

class Database;

// Sets the page store's word of the current worker (no worker: nothing).
void wrk_store_set_word(uint32_t word);
uint32_t wrk_store_word();
// 715 while the engine runs; otherwise the fatal status when one is
// recorded, else 0.
uint32_t wrk_engine_status();
// Creates a temporary file from a path ending in "XXXXXX" (six letters from
// the engine-wide counter, created exclusively with mode 0600, retried while
// the name exists): the descriptor, or -1 (EINVAL when the path does not end
// in the template).
int wrk_store_create_temp_file(char *path);
// A temporary file name (not created) in the temporary directory with the
// prefix ("_T" for null), cut to the buffer.
void wrk_store_temp_file_name(char *buffer, size_t size, const char *prefix);
// 2 when the text, trimmed and cut to 20 characters, equals the quit words
// of the server's message catalog (messages 8594, 8595) in any case; else 3.
int wrk_store_classify_answer(const char *text);

// Checkpoint holds of the current connection on db (its checkpoint gate):
// hold it off (1 when held, 0 when the wait was ended otherwise), begin a
// checkpoint (1 when the caller runs it), and give back one hold. Without a
// current connection or database: 0, and giving back does nothing.
int wrk_hold_off_checkpoint(Database *db);
int wrk_begin_checkpoint(Database *db);
void wrk_give_back_checkpoint_hold(Database *db);
