// Recovery from the checkpoint log: every page written after the last
// completed checkpoint gets its pre-image back, so the files are exactly as
// they were at that checkpoint before the transaction log is replayed; the
// same scan limited to flagged pre-images undoes one operation's changes.
// The log is read to its end before anything is installed (a first pass
// checks every page and picks the images), so a log that cannot be read
// whole, has two torn pages or a torn page recovery needs changes nothing.
// One torn page nobody needs is rewritten as a new page afterwards.
#include "engine/store/checkpoint_recovery.h"

#include <errno.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "engine/store/cache_flush.h"
#include "engine/store/database_file.h"
#include "engine/store/db_page.h"
#include "engine/store/page_cache.h"
#include "engine/store/page_encoding.h"
#include "utils/messages/err_assertion.h"
#include "utils/messages/msg_output.h"

// ---- the filter ----

RestoreFilter::RestoreFilter(DbFileDatabase *db, uint64_t last_checkpoint, uint64_t checkpoint_start)
    : database(db), last_checkpoint_counter(last_checkpoint), checkpoint_start_counter(checkpoint_start) {}

void RestoreFilter::Note(uint32_t page_number, uint64_t counter, uint32_t log_page) {
    if (counter <= last_checkpoint_counter) return;
    std::unordered_map<uint32_t, Choice> &set = pages[page_number_dbspace(page_number)];
    auto it = set.find(page_number);
    // The oldest pre-image since the last checkpoint is the page as it was
    // at that checkpoint; equal counters: the later log page wins.
    if (it == set.end() || counter < it->second.counter ||
        (counter == it->second.counter && log_page > it->second.log_page))
        set[page_number] = Choice{counter, log_page};
}

bool RestoreFilter::ShouldInstall(uint32_t page_number, uint64_t counter, uint32_t log_page) const {
    if (counter <= last_checkpoint_counter) return false;
    const std::unordered_map<uint32_t, Choice> &set = pages[page_number_dbspace(page_number)];
    auto it = set.find(page_number);
    return it != set.end() && it->second.log_page == log_page;
}

bool RestoreFilter::MayBeNeeded(uint64_t counter) const { return counter > last_checkpoint_counter; }

uint32_t RestoreFilter::chosen_count() const {
    uint32_t n = 0;
    for (const auto &set : pages) n += uint32_t(set.size());
    return n;
}

// ---- the scan ----

// Through the cache when there is one (the page becomes its current,
// changed image); before the cache exists straight into the file.
static bool default_install(IDatabaseFile *file, void *image) {
    if (g_cache) return file->InstallPageImage(image);
    return file->WritePage(page_number_index(page_stored_number(image)), image);
}

void CheckpointLog::ScanLog(RestoreFilter &filter, uint32_t first_dbspace, uint32_t last_dbspace, bool flagged_only,
                            bool install) {
    const bool encrypted = (db_->settings->stamp & 1) != 0;
    uint32_t pos = 0;
    for (uint32_t run; (run = regions_.NextRun(&pos)) != 0;) {
        for (uint32_t done = 0; done < run;) {
            const uint32_t got = ReadRun(pos, run - done);
            DecodeAll(true);
            if (damaged()) return;
            for (uint32_t i = 0; i < got; ++i) {
                const uint32_t log_page = pos + i;
                uint8_t *image = buffer_.PageAt(i);
                const a_page_number pn = page_stored_number(image);
                const uint64_t c = page_get64(image, PAGE_OFF_MOD_COUNTER);
                if (log_page == torn_page_) {
                    // Its header cannot be trusted: tolerated only when even
                    // what it seems to say is not needed. A page with no
                    // formatted mark says nothing (a zeroed page reads as
                    // counter 0): it may have held a needed pre-image.
                    if (!install &&
                        (filter.MayBeNeeded(c) || encrypted || !(image[PAGE_OFF_FLAGS] & PAGE_FLAG_FORMATTED) ||
                         (image[PAGE_OFF_FLAGS] & CKPT_PAGE_FLAG_TABLE_ENCRYPTED))) {
                        Damaged("log page 0x%x is invalid and may hold a pre-image recovery needs", log_page);
                        return;
                    }
                    continue;
                }
                if (!filter.MayBeNeeded(c)) continue;
                const uint32_t dbspace = page_number_dbspace(pn);
                const bool wanted = dbspace >= first_dbspace && dbspace <= last_dbspace &&
                                    (!flagged_only || (image[PAGE_OFF_FLAGS] & CKPT_PAGE_FLAG_OPERATION));
                if (!install) {
                    ckpt_raise_counter(db_, c);
                    if (!wanted) continue;
                    IDatabaseFile *target = dbspace < 16 ? db_->files[dbspace] : nullptr;
                    if (!target || page_number_index(pn) >= target->page_count()) {
                        Damaged("log page 0x%x holds page %u of dbspace %u, which its file does not have", log_page,
                                page_number_index(pn), dbspace);
                        return;
                    }
                    filter.Note(pn, c, log_page);
                    continue;
                }
                if (!wanted || !filter.ShouldInstall(pn, c, log_page)) continue;
                IDatabaseFile *target = db_->files[dbspace];
                const CheckpointLogHooks &h = ckpt_hooks();
                if (!(h.install_page_image ? h.install_page_image : default_install)(target, image))
                    err_assertion(1, CKPT_ERR_PAGE_NUMBER, "Checkpoint log: Invalid page number on page 0x%x",
                                  log_page);
            }
            buffer_.count = 0;
            pos += got;
            done += got;
        }
    }
}

void CheckpointLog::RepairTornPage() {
    const uint32_t t = torn_page_;
    const uint32_t ps = file_->page_size();
    uint8_t *image = buffer_.buffer;
    uint32_t got = 0;
    OSStatus st = file_->ReadRawPages(image, t, 1, &got);
    // A torn page that cannot be repaired leaves the log as it is: the open
    // is refused (the pages installed are the checkpoint's, so the next
    // open's recovery installs them again and retries the repair).
    if (osf_failed(st) || got != 1) {
        err_assertion(0, CKPT_ERR_REPAIR_READ, "Checkpoint log: Read of page 0x%x failed with status %d:%d", t, st.kind,
                      st.code);
        Damaged("its torn page 0x%x could not be read for its repair (status %d:%d)", t, st.kind, st.code);
        return;
    }
    PageEncodingSettings enc = ckpt_encoding(file_);
    page_decode(&enc, image, t, false, false, true, true);
    image[PAGE_OFF_FLAGS] |= 0x01;
    image[PAGE_OFF_USAGE] = PAGE_USAGE_NEW;
    page_set_number(image, 0);
    page_encode(&enc, image, t, false, false);
    st = file_->WriteRawPages(image, t, 1);
    if (!osf_failed(st) && !file_->Flush()) st = OSStatus{OSF_KIND_ERRNO, EIO};
    if (osf_failed(st)) {
        err_assertion(0, CKPT_ERR_REPAIR_WRITE, "Checkpoint log: Repair of torn page 0x%x failed with status %d:%d", t,
                      st.kind, st.code);
        Damaged("its torn page 0x%x could not be repaired (status %d:%d)", t, st.kind, st.code);
        return;
    }
    (void)ps;
    char text[MSG_TEXT_SIZE];
    char number[16];
    snprintf(number, sizeof number, "0x%x", t);
    if (msg_format_server(text, sizeof text, CKPT_MSG_TORN_PAGE_REPAIRED, nullptr, number)) msg_print(text);
}

void CheckpointLog::Restore(uint32_t first_dbspace, uint32_t last_dbspace, bool flagged_only) {
    if (regions_.count == 0) return;
    if (flagged_only) tsk_lock(&flush_lock_);
    Taken taken(this);
    if (flagged_only) {
        CommitInfo();
        tsk_unlock(&flush_lock_);
    } else {
        WriteOut();
    }
    torn_page_ = 0;
    {
        // Read everything first: nothing is installed from a log that was
        // not read to its end.
        RestoreFilter filter(db_, last_checkpoint_, checkpoint_start_.load());
        ScanLog(filter, first_dbspace, last_dbspace, flagged_only, false);
        if (damaged()) {
            buffer_.count = 0;
            buffer_.dirty = false;
            return;
        }
        ScanLog(filter, first_dbspace, last_dbspace, flagged_only, true);
    }
    if (torn_page_ != 0) RepairTornPage();
    buffer_.count = 0;
    buffer_.dirty = false;
}

void CheckpointLog::RestoreSystemDbspace() {
    Restore(DBFILE_DBSPACE_MAIN, DBFILE_DBSPACE_MAIN, false);
    refresh(file_, false);
}

void CheckpointLog::RestoreOtherDbspaces() { Restore(1, 12, false); }

void CheckpointLog::RestoreAll() { Restore(0, 12, false); }

void CheckpointLog::RestoreFlaggedPages() { Restore(0, 12, true); }

void CheckpointLog::refresh(IDatabaseFile *file, bool after_recovery) {
    if (!file) return;
    const CheckpointLogHooks &h = ckpt_hooks();
    if (h.refresh_file)
        h.refresh_file(file, after_recovery);
    else
        file->RefreshAfterRestore(after_recovery);
}

void CheckpointLog::FinishRecovery() {
    if (!db_->read_only) {
        if (regions_.count != 0) {
            const CheckpointLogHooks &h = ckpt_hooks();
            if (h.flush_database)
                h.flush_database(db_);
            else if (g_cache)
                cache_flush_database(db_->database_number);
            // The end of recovery is a checkpoint only once every restored
            // page is on disk: a failed write or sync leaves the log as it
            // was (the next open restores again) and fails the database.
            const uint32_t failures = db_->write_failures.load();
            bool synced = true;
            for (uint32_t d = 0; d <= 12; ++d)
                if (IDatabaseFile *f = db_->files[d]) synced = f->FlushAll() && f->Flush() && synced;
            Taken taken(this);
            if (synced && db_->write_failures.load() == failures && !failed()) {
                const uint64_t before = last_checkpoint_;
                last_checkpoint_ = ckpt_next_counter(db_);
                checkpoint_start_.store(0);
                FormatInfoPage();
                if (!RecordFileSize() || !file_->Flush() || !WriteInfoPage()) last_checkpoint_ = before;
            } else if (!failed()) {
                Fail("restored pages could not be written", 0);
            }
            buffer_.count = 0;
            buffer_.dirty = false;
        }
        regions_.recovering = 0;
        recovery_pending_ = 0;
    }
    for (uint32_t d = 0; d <= 12; ++d) refresh(db_->files[d], true);
}
