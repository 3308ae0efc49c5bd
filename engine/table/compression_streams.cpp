// Compressing and decompressing value-string streams over the zlib streams
// of the text layer. The raw stream under a decompressing stream is a
// DbTempIStream over the compressed bytes; it latches its pages itself (and
// registers its own yield action), while the window handed to readers lies
// in the state's buffer, which no page move can shift.
#include "engine/table/compression_streams.h"

#include <new>

#include "engine/values/db_stream.h"
#include "engine/values/dbstr_ops.h"
#include "engine/values/temp_string.h"
#include "utils/containers/mem_alloc.h"
#include "utils/streams/ut_zipstream.h"

namespace {

// The next window: what the zlib stream delivers into the buffer, or the end.
void fill_window(UTBufferedIStream *s, UTZipIStream *z, uint8_t *buffer, unsigned size) {
    unsigned n = s->AtEnd() ? 0 : z->Read(buffer, size);
    // A read of zero bytes ends the stream, whether the zlib data finished or could not be decoded
    // further; LastResult tells the two apart for a decompressing stream.
    if (n == 0) {
        s->SetEnd();
        return;
    }
    s->cur_ = buffer;
    s->end_ptr_ = buffer + n;
}

}  // namespace

// The block comes from mem_alloc as raw memory: the zlib stream is constructed in place in zip and
// z points at it. Each Fill overwrites buffer, so a reader must be done with one window before it
// asks for the next.
struct DbDecompressionStream::State {
    a_dbstr_stream_storage raw;
    IDbIStream *source;
    alignas(8) uint8_t zip[sizeof(UTZipIStream)];
    UTZipIStream *z;
    uint8_t buffer[1024];
};

DbDecompressionStream::DbDecompressionStream(DbCompressedTempString *s, uint32_t offset, Connection *c) {
    connection = c;
    string = dbstr_ref(s);
    state_ = static_cast<State *>(mem_alloc(uint32_t(sizeof(State))));
    // The raw stream opens at 0 whatever the offset, because zlib data can only be decoded from
    // its start.
    state_->source = s->open_raw_istream(&state_->raw, 0, c);
    state_->z = ::new (state_->zip) UTZipIStream(state_->source, UT_ZIP_DECOMPRESS);
    cur_ = end_ptr_ = state_->buffer;
    // The offset counts uncompressed bytes, so one at or past the value's length ends the stream
    // without decompressing anything.
    if (offset >= s->length) {
        SetEnd();
        return;
    }
    // Skipping decodes and drops the bytes before the offset: opening at 3000 costs the decoding
    // of 3000 bytes.
    if (offset) Skip(offset);
}

// The zlib stream reads from the raw stream and the raw stream from the string, so they go in that
// order, and the string's reference goes last.
DbDecompressionStream::~DbDecompressionStream() {
    state_->z->~UTZipIStream();
    if (state_->source) state_->source->~IDbIStream();
    mem_free(state_);
    dbstr_release(string);
}

void DbDecompressionStream::Fill() { fill_window(this, state_->z, state_->buffer, sizeof state_->buffer); }

int DbDecompressionStream::LastResult() const { return state_->z->LastResult(); }

struct DbCompressionStream::State {
    a_dbstr_stream_storage source_storage;
    IDbIStream *source;
    alignas(8) uint8_t zip[sizeof(UTZipIStream)];
    UTZipIStream *z;
    uint8_t buffer[1024];
};

// No reference is taken on s here, so the caller keeps it alive while the stream is open.
DbCompressionStream::DbCompressionStream(a_string *s, Connection *c) {
    connection = c;
    string = s;
    state_ = static_cast<State *>(mem_alloc(uint32_t(sizeof(State))));
    state_->source = s->open_istream(&state_->source_storage, 0, c);
    static UTBufIStream empty(nullptr, 0);
    // A string that opens no stream is compressed as an empty value, so Fill and the destructor
    // have a zlib stream to work with either way.
    state_->z = ::new (state_->zip)
        UTZipIStream(state_->source ? static_cast<UTIStream *>(state_->source) : &empty, UT_ZIP_COMPRESS);
    cur_ = end_ptr_ = state_->buffer;
}

DbCompressionStream::~DbCompressionStream() {
    state_->z->~UTZipIStream();
    if (state_->source) state_->source->~IDbIStream();
    mem_free(state_);
}

void DbCompressionStream::Fill() { fill_window(this, state_->z, state_->buffer, sizeof state_->buffer); }

static_assert(sizeof(void *) != 4 || sizeof(DbDecompressionStream) <= DBSTR_STREAM_BYTES, "stream fits its piece");

bool dbstr_append_compressed(DbCompressedTempString *target, a_string *s) {
    // Only an empty target that nobody else references is filled.
    if (target->stored_count != 0 || target->length != 0 || target->refs > 1) return false;
    a_dbstr_stream_storage out_storage;
    IDbOStream *out = target->open_ostream(&out_storage, nullptr);
    if (out == nullptr) return false;
    // Raw compressed bytes are copied unchanged, which avoids decoding and compressing them again.
    if (s->flags & DBSTR_COMPRESSED) {
        a_dbstr_stream_storage raw;
        IDbIStream *in = static_cast<DbCompressedTempString *>(s)->open_raw_istream(&raw, 0, nullptr);
        in->CopyTo(out, DBSTR_ALL);
        in->~IDbIStream();
    } else {
        a_dbstr_stream_storage zs;
        DbCompressionStream *in = ::new (&zs) DbCompressionStream(s, nullptr);
        in->CopyTo(out, DBSTR_ALL);
        in->~DbCompressionStream();
    }
    bool ok = !out->Failed();
    out->~IDbOStream();
    // The length is the uncompressed one, which the decompressing stream compares offsets with. It
    // stays 0 on failure.
    if (ok) target->length = s->length;
    return ok;
}

DbCompressedTempString *dbstr_new_compressed_temp(const void *owner, a_string *s) {
    DbTempString *t = dbstr_new_temp(owner, 0, 1, nullptr, nullptr, true);
    DbCompressedTempString *c = static_cast<DbCompressedTempString *>(t);
    // A failed append releases the new string, so the caller gets a complete value or none.
    if (c && !dbstr_append_compressed(c, s)) {
        dbstr_release(c);
        return nullptr;
    }
    return c;
}

// ---- the value-string side: a compressed string reads through the
// decompressing stream.

IDbIStream *DbCompressedTempString::open_istream(void *buffer, uint32_t offset, void *connection) {
    return buffer ? ::new (buffer) DbDecompressionStream(this, offset, dbstr_stream_connection(connection)) : nullptr;
}
