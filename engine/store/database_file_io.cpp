// The database file's asynchronous page I/O for the cache: raw transfers
// through the task system's deferred I/O, with the page encoding, checksum
// checks, counters and failure reports the file's synchronous reads and
// writes have. A transfer that fails or comes back short is done again
// synchronously through the same paths as ReadPage and WritePage, so it is
// reported (and a full device handled) the same way, and the caller learns
// of it as false, never as page data.
#include <stdio.h>

#include "engine/store/database_file.h"
#include "engine/store/page_encoding.h"
#include "utils/messages/msg_output.h"
#include "utils/tasking/task.h"

namespace {

void set_channel(TaskIoFile *channel, const OSFile &f) { *channel = TaskIoFile{f.fd, f.flags & 1, f.name}; }

// Waits for the transfer; true when all of it was done.
bool transfer_done(DeferredIO *io, uint32_t length) {
    return dio_wait(io, tsk_current_or_adopt(), 1) == 1 && io->byte_count == int(length);
}

}  // namespace

void DatabaseFile::StartReadPages(uint32_t page_index, void *buffer, uint32_t n, DeferredIO *io, TaskIoFile *channel) {
    set_channel(channel, os_file_);
    const uint64_t offset = uint64_t(page_index) * page_size_;
    dio_read(channel, buffer, n * page_size_, uint32_t(offset), uint32_t(offset >> 32), io);
}

bool DatabaseFile::FinishReadPages(uint32_t page_index, void *buffer, uint32_t n, DeferredIO *io) {
    if (transfer_done(io, n * page_size_)) {
        db_->disk_reads.fetch_add(n);
        return true;
    }
    return read_raw(page_index, buffer, n);
}

bool DatabaseFile::DecodeReadPage(uint32_t page_index, void *image) { return decode(image, page_index, false, false); }

bool DatabaseFile::StartWritePage(uint32_t page_index, void *image, DeferredIO *io, TaskIoFile *channel) {
    PageEncodingSettings enc = encoding();
    if (!page_encode(&enc, image, page_index, false, force_encryption_ != 0)) {
        char text[600];
        snprintf(text, sizeof text, "Page of %s could not be encoded for writing (page %d)",
                 os_file_.name ? os_file_.name : "(unnamed)", int(page_index));
        msg_error(text);
        return false;
    }
    set_channel(channel, os_file_);
    const uint64_t offset = uint64_t(page_index) * page_size_;
    dio_write(channel, image, page_size_, uint32_t(offset), uint32_t(offset >> 32), io);
    return true;
}

bool DatabaseFile::FinishWritePage(uint32_t page_index, void *image, DeferredIO *io) {
    bool ok = transfer_done(io, page_size_);
    if (ok)
        db_->disk_writes.fetch_add(1);
    else
        ok = write_raw(image, page_index, 1);
    // The cached image is plain again whatever the write did.
    PageEncodingSettings enc = encoding();
    page_decode(&enc, image, page_index, false, force_encryption_ != 0, true, true);
    return ok;
}
