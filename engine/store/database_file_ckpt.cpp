// The database file's side of the checkpoint log: the log lives in pages of
// the system file above its data pages (page count <= log page < allocated
// pages). These operations move raw, already encoded page images in and out
// of that area, keep the allocated page count in step with the log, format
// the pages the data part grows into and refresh what the file keeps from its
// header after a restore. They never stop the process: they answer the
// status and the checkpoint log decides what a failure means.
#include <errno.h>
#include <string.h>

#include "engine/store/checkpoint_log.h"
#include "engine/store/database_file.h"
#include "engine/store/db_page.h"
#include "engine/store/file_header.h"

namespace {

uint32_t shift_of(uint32_t page_size) {
    uint32_t shift = 0;
    while ((1u << shift) < page_size) ++shift;
    return shift;
}

}  // namespace

bool IDatabaseFile::IsOlderThanCheckpoint(uint64_t counter) const {
    const CheckpointLog *log = db_->checkpoint_log;
    if (!log || !(state_ & DBF_STATE_CHECKPOINT)) return false;
    return counter < log->checkpoint_start_counter();
}

OSStatus DatabaseFile::WriteRawPages(const void *images, uint32_t first_page_index, uint32_t n) {
    const uint32_t length = n * page_size_;
    for (;;) {
        uint32_t done = 0;
        OSStatus st = osf_write_blocks(&os_file_, images, length, first_page_index, page_size_, &done);
        if (!osf_failed(st) && done < length) st = OSStatus{OSF_KIND_ERRNO, ENOSPC};  // a short write is a full device
        if (!osf_failed(st)) {
            db_->disk_writes.fetch_add(n);
            return st;
        }
        if (st.kind == OSF_KIND_ERRNO && st.code == ENOSPC && HandleDiskFull(st) == 0) continue;
        return st;
    }
}

OSStatus DatabaseFile::ReadRawPages(void *images, uint32_t first_page_index, uint32_t n, uint32_t *got) {
    uint32_t done = 0;
    OSStatus st = osf_read_blocks(&os_file_, images, n * page_size_, first_page_index, page_size_, &done);
    *got = done / page_size_;
    if (!osf_failed(st)) db_->disk_reads.fetch_add(*got);
    return st;
}

void DatabaseFile::ExtendAllocated(uint32_t n) {
    if (allocated_pages_ >= n) return;
    allocated_pages_ = n;
    notify_growth();
}

OSStatus DatabaseFile::CutToPageCount() {
    OSStatus st = osf_set_size(&os_file_, page_count_, shift_of(page_size_));
    if (!osf_failed(st)) allocated_pages_ = page_count_;  // a failed cut leaves the file as long as it was
    return st;
}

OSStatus DatabaseFile::CutLogTo(uint32_t n) {
    OSStatus st = osf_set_size(&os_file_, n, shift_of(page_size_));
    if (osf_failed(st)) return st;
    allocated_pages_ = page_count_ = published_page_count_ = n;
    state_ &= uint8_t(~DBF_STATE_LONGER);
    return st;
}

bool DatabaseFile::FormatPageRun(uint32_t from, uint32_t to, void *buffer, uint32_t buffer_pages) {
    uint8_t *base = static_cast<uint8_t *>(buffer);
    for (uint32_t i = from; i < to;) {
        const uint32_t batch = to - i < buffer_pages ? to - i : buffer_pages;
        for (uint32_t k = 0; k < batch; ++k) {
            uint8_t *img = base + size_t(k) * page_size_;
            memset(img, 0, page_size_);
            page_format(img, page_size_, first_page_ | (i + k), PAGE_USAGE_NEW, true);
            img[PAGE_OFF_FLAGS] = 0x01;
        }
        if (!WritePagesEncoded(buffer, i, batch)) return false;
        i += batch;
    }
    return true;
}

void DatabaseFile::RefreshAfterRestore(bool after_recovery) {
    (void)after_recovery;
    if (os_file_.fd < 0 || page_size_ == 0) return;
    uint8_t header[HDR_SIZE];
    uint32_t done = 0;
    OSStatus st = osf_read_blocks(&os_file_, header, HDR_SIZE, 0, HDR_SIZE, &done);
    if (osf_failed(st) || done < HDR_SIZE) return;
    const DbFileHeader *h = reinterpret_cast<const DbFileHeader *>(header);
    checkpoint_page_count_ = previous_checkpoint_page_count_ = h->checkpoint_pages;
}
