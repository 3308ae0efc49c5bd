// What the transaction log needs of database mirroring: the mirror manager
// of a mirrored database implements it and hands it to its RedoLog with
// RedoLog::set_mirror. A database that is not mirrored has none, and every
// mirroring branch of the log is then skipped.
//
// The log calls out through it to ship written pages to the partner, to
// ask which role the server takes when recovery runs out of local log, to
// receive the partner's pages while it is fed by the partner, and to learn
// whether the partly filled page has to be sent on a timer. Calls come
// with the log's append exclusion held only where a method says so.
#pragma once
#include <stdint.h>

class RedoLog;

// The role the mirror manager decides on when the local log is exhausted
// during start-up recovery.
enum : int { LOG_MIRROR_GIVEN_UP = 0, LOG_MIRROR_PRIMARY = 2, LOG_MIRROR_MIRROR = 3 };
// Answers of LogMirror::NextLogPage.
enum : int { LOG_MIRROR_PAGE_LOADED = 0, LOG_MIRROR_NO_PAGE = 1 };

class LogMirror {
public:
    virtual ~LogMirror() = default;
    // Hands a run of written log pages (their cache form, first_id the
    // identifier of the first) to the partner; urgent when a connection
    // waits for it. 1 when the run was taken.
    virtual int SendPages(const uint8_t *pages, uint32_t count, uint32_t first_id, bool urgent) = 0;
    // The local log ended at (page identifier, offset) during start-up
    // recovery: LOG_MIRROR_MIRROR continues with the partner's pages,
    // LOG_MIRROR_PRIMARY ends recovery with the local log, and
    // LOG_MIRROR_GIVEN_UP fails it.
    virtual int DecideRole(uint32_t page_id, uint16_t offset) = 0;
    // Loads the page that follows page index `after`, as received from the
    // partner, into the log's page image (RedoLog::LoadPageImage):
    // LOG_MIRROR_PAGE_LOADED, or LOG_MIRROR_NO_PAGE when no more will come.
    virtual int NextLogPage(RedoLog *log, uint32_t after) = 0;
    // Mirroring has given up on the partner.
    virtual bool GivenUp() const = 0;
    // The role this server plays now (LOG_MIRROR_PRIMARY, LOG_MIRROR_MIRROR,
    // or LOG_MIRROR_GIVEN_UP while undecided).
    virtual int Role() const = 0;
    // Seconds between sends of the partly filled page by the log page
    // sender; 0 means no page sender.
    virtual uint32_t PageTimeout() const = 0;
    // While true, log pages are neither written nor flushed locally.
    virtual bool LocalWritesForbidden() const = 0;
    // The partner holds every byte of the log: catching up is over and
    // pages are shipped live from now on.
    virtual void EnableShipping() = 0;
    // A log restart: the old log file is let go before it is renamed, and
    // the partner is told the archive name (its last path component).
    virtual void ReleaseLogFile() = 0;
    virtual void SendRename(const char *archive_name) = 0;
};
