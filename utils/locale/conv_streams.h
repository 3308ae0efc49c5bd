// Converting streams: a converter holder between a producer and a consumer.
// CSConvOStream converts what is written to it into a target output stream;
// CSConvIStream delivers the converted bytes of a source input stream. Both
// keep the worst conversion result above 1 seen (it only grows) so a caller
// reports a problem once at the end. A conversion error stops the stream: the
// output stream fails, the input stream ends. Neither owns, closes or resets
// the holder or the partner stream. One thread per stream.
#pragma once
#include <cstdint>

#include "utils/locale/converters.h"
#include "utils/streams/ut_stream.h"

// Unbuffered (buffered flag 0), so every write reaches Write. It derives from
// the buffered output base only so that input streams can copy into it
// (UTIStream::CopyTo takes a buffered output stream); its window is unused.
class CSConvOStream final : public UTBufferedOStream {
public:
    CSConvOStream(CSConverter *holder, UTOStream *target);
    // Flushes with the final flag unless the stream has already failed or
    // finished.
    ~CSConvOStream() override;
    unsigned Write(const void *src, unsigned n) override;
    void SetError() override { failed_ = 1; }
    void Drain() override {}
    // Drains the converter into the target; with `final` the converter is told
    // the input ended and the stream is then finished (failed flag set).
    int Flush(bool final);

    int32_t worst_status = 0;
    uint32_t bytes_consumed = 0;
    uint32_t bytes_produced = 0;

private:
    int Step(uint8_t **out, uint8_t *out_end, const uint8_t **in, const uint8_t *in_end, bool final);
    void Record(int result) {
        if (result > worst_status) worst_status = result;
    }

    CSConverter *holder_;
    UTOStream *target_;
    ConvertScratch pivot_;
};

class CSConvIStream final : public UTIStream {
public:
    CSConvIStream(CSConverter *holder, UTIStream *source);
    unsigned Read(void *dst, unsigned n) override;

    int32_t worst_status = 0;
    uint32_t bytes_consumed = 0;
    uint32_t bytes_produced = 0;

private:
    int Step(uint8_t **out, uint8_t *out_end, const uint8_t **in, const uint8_t *in_end, bool final);

    CSConverter *holder_;
    UTIStream *source_;
    ConvertScratch pivot_;
    uint32_t staging_count_ = 0;
    bool source_dry_ = false;  // an unbuffered source delivered nothing when asked
    uint8_t staging_[512];
};

// Copies up to n bytes of `source` (-1 or ~0u: everything) through a
// converting stream over `target`, after resetting the holder's converter.
// Stores the bytes produced through out_len; returns the worst status
// (below 5: the output is usable and the caller reports the status).
int cs_convert_object(CSConverter *holder, UTOStream *target, uint32_t *out_len, UTIStream *source, unsigned n);
