// Converting streams. With a buffered partner the converter works straight
// in the partner's window (one copy); a 512-byte local area or the staging
// area serves unbuffered partners. Results: 0 input used up, 1 output full,
// 2 and above a conversion error that stops the stream.
#include "utils/locale/conv_streams.h"

#include <cstring>

namespace {
// Size of the stack area that one conversion step fills before its bytes go to an unbuffered
// target.
constexpr unsigned kLocalArea = 512;
}

CSConvOStream::CSConvOStream(CSConverter *holder, UTOStream *target) : holder_(holder), target_(target) {
    buffered_ = 0;
}

// A finished stream has failed_ set as well, so an explicit final Flush is not repeated here. The
// holder and the target must still be alive at this point.
CSConvOStream::~CSConvOStream() {
    if (!failed_) Flush(true);
}

// The converter moves *out and *in forward; the distances moved are added to the running totals.
// pivot_ is a member so that the same scratch state is passed to successive calls.
int CSConvOStream::Step(uint8_t **out, uint8_t *out_end, const uint8_t **in, const uint8_t *in_end, bool final) {
    uint8_t *o0 = *out;
    const uint8_t *i0 = *in;
    int r = holder_->converter()->Convert(&pivot_, out, out_end, in, in_end, final);
    bytes_consumed += uint32_t(*in - i0);
    bytes_produced += uint32_t(*out - o0);
    return r;
}

// Writes `len` converted bytes to an unbuffered target; false when the target
// took fewer than all of them (converted output would be lost).
static bool put_all(UTOStream *target, const uint8_t *data, unsigned len) {
    return ut_write_inline(target, data, len) == len;
}

// One conversion step through a local area into an unbuffered target: `step`
// converts into [out, out_end). Leaves the step's result in *result and what
// it made in *made; false when the target took fewer than all of those bytes.
template <class StepInto>
static bool step_through_local(UTOStream *target, int *result, unsigned *made, StepInto step) {
    uint8_t local[kLocalArea];
    uint8_t *o = local;
    *result = step(&o, local + kLocalArea);
    *made = unsigned(o - local);
    // A step that made nothing succeeds without calling the target.
    return *made == 0 || put_all(target, local, *made);
}

// Returns the number of source bytes the converter took, which can be below n when the target or
// the conversion fails. Once the stream has failed or finished, it takes nothing and returns 0.
unsigned CSConvOStream::Write(const void *src, unsigned n) {
    if (n == 0 || failed_) return 0;
    const uint8_t *in = static_cast<const uint8_t *>(src);
    const uint8_t *const start = in;
    const uint8_t *const end = in + n;
    if (target_->buffered_) {
        auto *t = static_cast<UTBufferedOStream *>(target_);
        while (in < end) {
            // A full window is drained before converting. If there is still no room afterwards,
            // the target cannot take more and the stream fails.
            if (t->cur_ == t->end_ptr_ && !t->failed_) t->Drain();
            if (t->cur_ == nullptr || t->cur_ == t->end_ptr_ || t->failed_) {
                SetError();
                break;
            }
            uint8_t *o = t->cur_;
            int r = Step(&o, t->end_ptr_, &in, end, false);
            bool produced = o != t->cur_;
            // The position is committed before the result is examined, so output made ahead of a
            // conversion error stays in the target.
            t->cur_ = o;
            if (r == kConvDone) {
                // A step that reports its input used up and made nothing ends the loop; repeating
                // it could go round without progress.
                if (!produced) break;
            } else if (r != kConvOutputFull) {
                Record(r);
                SetError();
                break;
            }
        }
    } else {
        while (in < end) {
            int r;
            unsigned made;
            if (!step_through_local(target_, &r, &made,
                                    [&](uint8_t **o, uint8_t *o_end) { return Step(o, o_end, &in, end, false); })) {
                SetError();
                break;
            }
            // step_through_local has already passed on what the step made, so bytes converted
            // ahead of the error reach the target here too.
            if (r > kConvOutputFull) {
                Record(r);
                SetError();
                break;
            }
            if (made == 0) break;
        }
    }
    return unsigned(in - start);
}

int CSConvOStream::Flush(bool final) {
    // failed_ covers both failure and normal completion, so a repeated call just returns the
    // recorded status. That status holds conversion results; a target that takes no more shows in
    // failed_ alone.
    if (failed_) return worst_status;
    const uint8_t *none = nullptr;
    bool ended_normally = false;
    if (target_->buffered_) {
        auto *t = static_cast<UTBufferedOStream *>(target_);
        for (;;) {
            if (t->cur_ == t->end_ptr_ && !t->failed_) t->Drain();
            if (t->cur_ == nullptr || t->cur_ == t->end_ptr_ || t->failed_) {
                SetError();
                break;
            }
            uint8_t *o = t->cur_;
            // The empty input range makes the converter release what it still holds. With final
            // set it also learns that no more input will come.
            int r = Step(&o, t->end_ptr_, &none, none, final);
            bool produced = o != t->cur_;
            t->cur_ = o;
            if (r > kConvOutputFull) {
                Record(r);
                SetError();
                break;
            }
            // Output may still be pending after a step that produced something, so the loop ends
            // on a step that is done and made nothing.
            if (r == kConvDone && !produced) {
                ended_normally = true;
                break;
            }
        }
    } else {
        for (;;) {
            int r;
            unsigned made;
            if (!step_through_local(target_, &r, &made,
                                    [&](uint8_t **o, uint8_t *o_end) { return Step(o, o_end, &none, none, final); })) {
                SetError();
                break;
            }
            if (r > kConvOutputFull) {
                Record(r);
                SetError();
                break;
            }
            if (r == kConvDone && made == 0) {
                ended_normally = true;
                break;
            }
        }
    }
    if (ended_normally && final) SetError();  // finished: later writes take nothing
    return worst_status;
}

CSConvIStream::CSConvIStream(CSConverter *holder, UTIStream *source) : holder_(holder), source_(source) {
    buffered_ = 0;
}

int CSConvIStream::Step(uint8_t **out, uint8_t *out_end, const uint8_t **in, const uint8_t *in_end, bool final) {
    uint8_t *o0 = *out;
    const uint8_t *i0 = *in;
    int r = holder_->converter()->Convert(&pivot_, out, out_end, in, in_end, final);
    bytes_consumed += uint32_t(*in - i0);
    bytes_produced += uint32_t(*out - o0);
    return r;
}

// Fills dst until it is full, the source has nothing more or a conversion error occurs. Bytes
// converted before an error are still returned; the end flag makes the next call return 0.
unsigned CSConvIStream::Read(void *dst, unsigned n) {
    if (end_ || n == 0) return 0;
    uint8_t *const start = static_cast<uint8_t *>(dst);
    uint8_t *o = start;
    uint8_t *const o_end = start + n;
    if (source_->buffered_) {
        auto *s = static_cast<UTBufferedIStream *>(source_);
        while (o < o_end) {
            if (s->cur_ == s->end_ptr_ && !s->end_) s->Fill();
            if (s->cur_ == nullptr || s->cur_ == s->end_ptr_) break;
            const uint8_t *in = s->cur_;
            int r = Step(&o, o_end, &in, s->end_ptr_, false);
            // The source moves forward by just the bytes converted, so input left over when dst
            // fills up stays in its window for the next call.
            s->cur_ = const_cast<uint8_t *>(in);
            if (r != kConvDone) {
                if (r != kConvOutputFull && r > worst_status) worst_status = r;
                break;
            }
        }
    } else {
        while (o < o_end) {
            if (staging_count_ < sizeof staging_ && !source_->end_ && !source_dry_) {
                unsigned got = ut_read_inline(source_, staging_ + staging_count_, sizeof staging_ - staging_count_);
                // An unbuffered source may deliver nothing without setting its end flag.
                // Remembering this stops further reads and lets the final step below run.
                if (got == 0) source_dry_ = true;
                staging_count_ += got;
            }
            if (staging_count_ == 0) break;
            const uint8_t *in = staging_;
            int r = Step(&o, o_end, &in, staging_ + staging_count_, false);
            uint32_t used = uint32_t(in - staging_);
            // Unconverted bytes move to the front so new input can follow them: if 500 of 512
            // bytes were used, 12 move down and the next read asks for 500.
            std::memmove(staging_, staging_ + used, staging_count_ - used);
            staging_count_ -= used;
            if (r != kConvDone) {
                if (r != kConvOutputFull && r > worst_status) worst_status = r;
                break;
            }
        }
    }
    if (worst_status != 0) {
        // The final step runs once input and staging are empty and dst still has room. If dst is
        // already full, it is left to the next Read.
        SetEnd();
    } else if ((source_->end_ || source_dry_) && staging_count_ == 0 && o < o_end) {
        const uint8_t *none = nullptr;
        for (;;) {
            uint8_t *before = o;
            int r = Step(&o, o_end, &none, none, true);
            if (r != kConvDone && r != kConvOutputFull && r > worst_status) worst_status = r;
            // The stream ends when a final step adds nothing or an error was recorded. If dst
            // fills first, the end flag stays clear and the next call collects the rest.
            if (o == before || worst_status != 0) {
                SetEnd();
                break;
            }
            if (o == o_end) break;
        }
    }
    return unsigned(o - start);
}

int cs_convert_object(CSConverter *holder, UTOStream *target, uint32_t *out_len, UTIStream *source, unsigned n) {
    CSConvOStream conv(holder, target);
    // The reset must come before the copy, so that state left by an earlier conversion does not
    // leak into this one.
    holder->converter()->Reset();
    source->CopyTo(&conv, n);
    // Flushing here rather than in the destructor lets the converter's last bytes count in
    // bytes_produced and its last result in the returned status.
    int worst = conv.Flush(true);
    if (out_len != nullptr) *out_len = conv.bytes_produced;
    return worst;
}
