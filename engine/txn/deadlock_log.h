// The deadlock log of a database: a ring of records on temporary-file pages,
// filled by the deadlock and all-blocked reports while deadlock logging is
// on, read by the deadlock report procedure.
//
// A record is a 48-byte header (below) followed by the user name and the
// statement text, without terminators. Byte position p of the ring lies on
// page (p / payload) mod page count at offset 20 + p mod payload, where the
// payload is the page size less the 20-byte page header and the trailer; a
// page is made the first time a byte is written into it. Appending drops the
// oldest whole records until the new one fits in the capacity, so the ring
// always holds whole records, newest last. A record that could never fit is
// cut (statement text first, then user name) to the capacity.
//
// Every database keeps its logs in a DlkLogs record (in its lock manager):
// the log in use, the saved log kept while logging is off, and the page
// source. The record itself is the sink the reports append to, so a report
// that gathered its records before logging was switched off or freed still
// appends safely: to the log in use, or nowhere.
#pragma once
#include <stdint.h>

#include <string>
#include <vector>

#include "engine/txn/deadlock_report.h"
#include "engine/values/timestamp.h"
#include "utils/tasking/light_lock.h"

class HashIndexPages;
struct LockManager;

enum : uint32_t {
    DLK_LOG_BYTES = 10000,   // requested size of a new log
    DLK_RECORD_HEADER = 48,  // bytes of a record header
    DLK_PAGE_HEADER = 20,    // page header bytes before the payload
};

// The fields of a record header (stored little-endian in this order).
struct DlkRecord {
    a_timestamp time;         // local time of the record
    uint32_t connection;      // connection number of the blocked worker
    uint32_t blocker;         // connection number of its blocker
    uint64_t lock_table_id;   // the blocked connection's lock-table identifier
    uint32_t key_table;       // waited key, first word
    uint32_t key_row;         // waited key, second word
    uint16_t user_length;     // bytes of the user name
    uint16_t text_length;     // bytes of the statement text
    uint32_t first_of_cycle;  // 1 for the first record of a cycle or report
    uint32_t victim;          // 1 for the victim
    uint32_t uncommitted;     // the blocked connection's uncommitted operations
};

void dlk_record_encode(const DlkRecord &r, uint8_t out[DLK_RECORD_HEADER]);
void dlk_record_decode(const uint8_t in[DLK_RECORD_HEADER], DlkRecord *r);

// A reader's place in a log: position 0 and counter 0 start at the oldest
// record.
struct DlkReader {
    uint64_t position = 0;
    uint64_t cycles = 0;  // cycle-start records passed, dropped ones included
};

class DeadlockLog {
public:
    // Pages come from pages; capacity in bytes (at least one record header).
    DeadlockLog(HashIndexPages *pages, uint32_t capacity = DLK_LOG_BYTES);
    // Gives its pages back (unless the page source discards them all).
    ~DeadlockLog();
    DeadlockLog(const DeadlockLog &) = delete;
    DeadlockLog &operator=(const DeadlockLog &) = delete;

    // dlk_log_append: the record with the clock time now.
    void Append(const DlkRecord &header, const std::string &user, const std::string &text);
    // dlk_log_read_next: the next record of the reader (its header, user
    // name and text); false when no record follows.
    bool ReadNext(DlkReader *reader, DlkRecord *header, std::string *user, std::string *text);

    uint32_t Capacity() const { return capacity_; }
    uint32_t Payload() const { return payload_; }
    uint32_t PageCount() const { return uint32_t(pages_made_.size()); }
    uint32_t PagesMade() const;
    uint64_t WritePosition() const { return write_; }
    uint64_t OldestPosition() const { return oldest_; }
    uint64_t DroppedCycles() const { return dropped_cycles_; }

private:
    // dlk_log_write / dlk_log_read: bytes at a ring position.
    void Write(uint64_t position, const void *bytes, uint32_t n);
    void Read(uint64_t position, void *bytes, uint32_t n);

    HashIndexPages *pages_;
    uint32_t capacity_;
    uint32_t payload_;
    std::vector<uint32_t> pages_made_;  // page number per ring page, 0 until made
    uint64_t write_ = 0;
    uint64_t oldest_ = 0;
    uint64_t dropped_cycles_ = 0;
};

// The logs of one database. The light lock guards both pointers and every
// read and write of the logs.
class DlkLogs : public DeadlockLogSink {
public:
    void Append(const DeadlockReportEntry &e) override;
    LightLock lock = 0;
    DeadlockLog *log = nullptr;    // in use; null while logging is off
    DeadlockLog *saved = nullptr;  // kept while logging is off
    HashIndexPages *pages = nullptr;
    WrkReportDb *report = nullptr;  // where the reports find the sink
    uint32_t capacity = DLK_LOG_BYTES;
};

// Binds the logs to their database's report record and page source.
void dlk_logs_init(DlkLogs *logs, WrkReportDb *report, HashIndexPages *pages);
// Logging on: the saved log comes back, or a new empty one is made.
void dlk_log_start(DlkLogs *logs);
// Logging off: the log moves to the saved slot with its records.
void dlk_log_stop(DlkLogs *logs);
// Both logs freed (logging off).
void dlk_log_free(DlkLogs *logs);
// Both logs freed and a new empty log started.
void dlk_log_reset(DlkLogs *logs);
// The server option's words: "on", "off", "reset", "clear" (any case);
// false for any other word.
bool dlk_log_set_option(DlkLogs *logs, const char *word);

// Statement text as the reports may keep and show it: the value after a
// secret-bearing word (IDENTIFIED BY, PASSWORD, KEY, a PWD= or PASSWORD=
// connection parameter and the like) is replaced by asterisks. Quoted
// texts and identifiers count as one value.
std::string dlk_mask_secrets(const std::string &text);
