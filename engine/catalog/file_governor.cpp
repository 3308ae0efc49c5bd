// The temporary-space governor: the capacity estimate of the temporary file,
// the per-connection quota (`max_temp_space`) and the fair share once the
// file is filling up.
#include "engine/catalog/file_governor.h"

#include "engine/catalog/temp_space.h"
#include "engine/request/connection.h"
#include "engine/request/request_context.h"
#include "engine/server/database.h"
#include "engine/txn/worker_context.h"
#include "utils/streams/txt_buffer.h"
#include "utils/unix/log_rotate.h"

namespace {

IDatabaseFile *temp_file(Database *db) { return db->files[DBFILE_DBSPACE_TEMP]; }

// Falls back to the database's own page size while the temporary file does not exist or reports 0.
uint32_t temp_page_size(Database *db) {
    IDatabaseFile *f = temp_file(db);
    if (f && f->page_size()) return f->page_size();
    return db->page_size;
}

void temp_file_grown(DbFileDatabase *db, uint32_t pages) {
    // Only filegov_start installs this hook, on a Database.
    if (FileGovernor *g = static_cast<Database *>(db)->catalog.file_governor) g->UpdateCapacity(pages);
}

}  // namespace

void FileGovernor::GrowthTimer::OnExpire() {
    // Before the file object exists, the largest count it was told.
    IDatabaseFile *f = temp_file(governor_->db_);
    // Passing the high water back satisfies the >= test in UpdateCapacity, so the free space is
    // read again even without a file object.
    governor_->UpdateCapacity(f ? f->page_count() : governor_->high_water());
}

FileGovernor::FileGovernor(Database *db) : disk_space(os_disk_space), timer(this), db_(db) {}

void FileGovernor::UpdateCapacity(uint32_t page_count) {
    tsk_lock(&lock_);
    // The mark only rises; a smaller count leaves both figures as they are. An equal count must
    // pass, because free space can change while the file keeps its size.
    if (page_count >= high_water_.load(std::memory_order_relaxed)) {
        high_water_.store(page_count, std::memory_order_relaxed);
        uint32_t capacity = 0;
        IDatabaseFile *f = temp_file(db_);
        const uint32_t page_size = temp_page_size(db_);
        const char *path = f && f->name() && *f->name() ? f->name() : db_->temp_file_name.c_str();
        uint64_t free_bytes = 0, total_bytes = 0;
        if (page_size && *path && disk_space(path, &free_bytes, &total_bytes)) {
            // Pages already in the file count towards the capacity along with the free space: 1000
            // pages of 4096 bytes and 40960000 free bytes give 11000 pages.
            const uint64_t pages = (uint64_t(page_count) * page_size + free_bytes) / page_size;
            capacity = pages > FILEGOV_MAX_CAPACITY ? FILEGOV_MAX_CAPACITY : uint32_t(pages);
        }
        capacity_.store(capacity, std::memory_order_relaxed);
    }
    tsk_unlock(&lock_);
    timer.Unlink();
}

int FileGovernor::QuotaExceeded(Connection *c) {
    if (!c || (db_->Flags() & DB_FLAG_NO_TEMP_QUOTAS) || c->max_temp_space.empty()) return 0;
    const uint32_t page_size = temp_page_size(db_);
    if (!page_size) return 0;
    const uint64_t total = uint64_t(capacity()) * page_size;
    uint64_t bytes = 0;
    // A percentage of an unknown capacity is no limit; so is a text that
    // does not read as a size, and 0.
    if (!txt_parse_size(c->max_temp_space.c_str(), &bytes, total, 1, 1, nullptr) || bytes == 0) return 0;
    // Rounds down to whole pages: 1000000 bytes with 4096-byte pages make 244, so the connection
    // is refused once its temp_file_pages reaches 244.
    const uint64_t limit = bytes / page_size;
    return limit <= c->temp_file_pages ? 1 : 0;
}

void FileGovernor::Refuse(bool rearm) {
    // A quota refusal passes true and arms the timer even when it is already armed; a fair-share
    // refusal leaves an armed timer alone.
    if (rearm || !timer.armed) timer.Arm(FILEGOV_RECHECK_MS);
}

int FileGovernor::CheckTempSpace(uint32_t pages_in_use) { return CheckTempSpaceFor(conn_current(), pages_in_use); }

int FileGovernor::CheckTempSpaceFor(Connection *c, uint32_t pages_in_use) {
    if (WorkerContext *w = wrk_current())
        if (w->flags & WRK_FLAG_STARTING_DATABASE) return 0;
    if (!LimitCheck()) return 0;
    if (QuotaExceeded(c)) {
        Refuse(true);
        return 1;
    }
    const uint32_t capacity = this->capacity();
    // A capacity of 0 means the estimate is unknown, so no share can be worked out from it.
    if (capacity == 0) return 0;
    uint32_t connections = db_->GetCounter(DBC_CONN_COUNT);
    // A count of 0 would divide by zero below.
    if (connections == 0) connections = 1;
    // With a capacity of 1000 pages and 4 connections, this refuses nothing until the high water
    // passes 800; from 801 on, a connection with 250 pages in use gets no more.
    if (high_water() > uint64_t(capacity) * 8 / 10 && capacity / connections <= pages_in_use) {
        Refuse(false);
        return 1;
    }
    return 0;
}

FileGovernor *filegov_start(Database *db) {
    if (!db->catalog.file_governor) db->catalog.file_governor = new FileGovernor(db);
    FileGovernor *g = db->catalog.file_governor;
    IDatabaseFile *f = temp_file(db);
    g->UpdateCapacity(f ? f->page_count() : 0);
    db->temp_file_grown = temp_file_grown;
    tempspace_set_governor(db->database_number, g);
    return g;
}

void filegov_stop(Database *db) {
    FileGovernor *g = db->catalog.file_governor;
    if (!g) return;
    // The check, the growth hook and the catalog field all let go of the governor before it is
    // deleted, so none of them is left holding a dangling pointer.
    tempspace_set_governor(db->database_number, nullptr);
    db->temp_file_grown = nullptr;
    db->catalog.file_governor = nullptr;
    delete g;
}
