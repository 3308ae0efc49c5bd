// Run-compressed bit streams: the writer's group building, the reader's
// word-at-a-time and skipping walk, the copies that keep runs compressed,
// and the bit conversions of bit-string values. What must stay true: a
// writer never starts a run after literals in a group nor mixes fills in
// one; runs are never expanded when skipped or copied.
#include "utils/streams/bit_runs.h"

#include "utils/streams/ut_stream.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr uint32_t kMaxRun = 33554431u;  // 2^25 - 1
constexpr uint32_t kRunUnit = 128u;      // run length sits in bits 7-31
constexpr uint32_t kFillBit = 64u;
constexpr uint32_t kLitMask = 63u;
constexpr uint32_t kMaxLits = 63u;
constexpr uint32_t kEndMarker = 0xFFFFFF80u;

// A stored word as a value whose most significant bit is the word's first
// bit, and back; independent of the machine's byte order.
uint32_t bit_order(uint32_t stored) {
    uint8_t b[4];
    std::memcpy(b, &stored, 4);
    return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
}

uint32_t stored_form(uint32_t v) {
    uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
    uint32_t w;
    std::memcpy(&w, b, 4);
    return w;
}

// The first k bits (0-32) of a bit-order value.
uint32_t leading_mask(uint32_t k) { return k == 0 ? 0 : 0xFFFFFFFFu << (32 - k); }

}  // namespace

// ---- reader -----------------------------------------------------------------

bool BitRunReader::ReadMarker() {
    uint32_t m;
    if (in_->Read(&m, 4) != 4) {
        marker_ = kEndMarker;
        end_ = 1;
        return false;
    }
    marker_ = m;
    return true;
}

void BitRunReader::Start(uint32_t words) {
    allowed_ = int32_t(std::min<uint32_t>(words, 0x7FFFFFFFu));
    end_ = 1;
    marker_ = kEndMarker;
    if (allowed_ > 0 && ReadMarker()) end_ = 0;
}

void BitRunReader::GetWord(uint32_t *w) {
    *w = 0;
    if (end_) return;
    if (--allowed_ < 0) {
        end_ = 1;
        return;
    }
    for (;;) {
        if (marker_ >> 7) {
            marker_ -= kRunUnit;
            *w = (marker_ & kFillBit) ? 0xFFFFFFFFu : 0;
            return;
        }
        if (marker_ & kLitMask) {
            uint32_t lit;
            if (in_->Read(&lit, 4) != 4) {
                // A literal cut short ends the reader like a short marker.
                marker_ = kEndMarker;
                end_ = 1;
                return;
            }
            --marker_;
            *w = lit;
            return;
        }
        if (!ReadMarker()) return;
    }
}

uint32_t BitRunReader::SkipWords(uint32_t n) {
    while (n > 0 && !end_) {
        if (allowed_ <= 0) {
            end_ = 1;
            break;
        }
        uint32_t limit = std::min(n, uint32_t(allowed_));
        uint32_t run = marker_ >> 7;
        uint32_t lits = marker_ & kLitMask;
        uint32_t take;
        if (run) {
            take = std::min(run, limit);
            marker_ -= take * kRunUnit;
        } else if (lits) {
            take = std::min(lits, limit);
            unsigned skipped = in_->Skip(take * 4);
            if (skipped < take * 4) {
                take = skipped / 4;
                n -= take;
                allowed_ -= int32_t(take);
                marker_ = kEndMarker;
                end_ = 1;
                break;
            }
            marker_ -= take;
        } else {
            ReadMarker();
            continue;
        }
        n -= take;
        allowed_ -= int32_t(take);
        if (allowed_ == 0) end_ = 1;
    }
    return n;
}

// ---- writer -----------------------------------------------------------------

void BitRunWriter::WriteGroup() {
    block_[0] = marker_;
    ut_write_inline(out_, block_, 4 + 4 * (marker_ & kLitMask));
}

void BitRunWriter::PutRun(uint32_t n, uint32_t fill) {
    uint32_t fill_bit = fill ? kFillBit : 0;
    // A run may not follow literals, nor join a run of the other fill.
    if ((marker_ & kLitMask) || ((marker_ >> 7) && (marker_ & kFillBit) != fill_bit)) {
        WriteGroup();
        marker_ = 0;
    }
    marker_ = (marker_ & ~kFillBit) | fill_bit;
    while (n > 0) {
        uint32_t take = std::min(n, kMaxRun - (marker_ >> 7));
        marker_ += take * kRunUnit;
        n -= take;
        if (n == 0) break;
        WriteGroup();
        marker_ = fill_bit;
    }
}

void BitRunWriter::PutLiteral(uint32_t w) {
    uint32_t lits = marker_ & kLitMask;
    block_[1 + lits] = w;
    ++marker_;
    if (lits + 1 == kMaxLits) {
        WriteGroup();
        marker_ = 0;
    }
}

void BitRunWriter::Flush() {
    if ((marker_ >> 7) || (marker_ & kLitMask)) WriteGroup();
    marker_ = 0;
}

uint32_t BitRunWriter::CopyWords(BitRunReader *r, uint32_t n) {
    uint32_t copied = 0;
    while (copied < n) {
        uint32_t w;
        r->GetWord(&w);
        if (r->AtEnd()) break;
        uint32_t left = n - copied - 1;  // words still wanted after w
        uint32_t run = r->PendingRun();
        if (run && (w == 0 || w == 0xFFFFFFFFu) && ((w != 0) == (r->PendingFill() != 0))) {
            // Inside a run: write it whole and pass over it in the reader.
            uint32_t k = std::min(run, left);
            uint32_t moved = k - r->SkipWords(k);
            PutRun(moved + 1, w != 0);
            copied += moved + 1;
            continue;
        }
        PutWord(w);
        copied += 1;
        uint32_t room = kMaxLits - (marker_ & kLitMask);
        uint32_t m = std::min({r->PendingLiterals(), left, room, uint32_t(std::max(r->allowed_, 0))});
        if (m == 0) continue;
        // Literals go straight from the reader's input into the group.
        uint32_t lits = marker_ & kLitMask;
        unsigned got = ut_read_inline(r->in_, &block_[1 + lits], m * 4) / 4;
        marker_ += got;
        r->marker_ -= got;
        r->allowed_ -= int32_t(got);
        copied += got;
        if (got < m) {
            r->marker_ = kEndMarker;
            r->end_ = 1;
        }
        if ((marker_ & kLitMask) == kMaxLits) {
            WriteGroup();
            marker_ = 0;
        }
        if (r->AtEnd()) break;
    }
    return n - copied;
}

uint32_t BitRunWriter::CopyBits(BitRunReader *r, uint32_t *last, uint32_t nbits) {
    uint32_t whole = nbits / 32;
    uint32_t rest = nbits % 32;
    uint32_t missing = CopyWords(r, whole);
    *last = 0;
    if (missing) return nbits - (whole - missing) * 32;
    // A whole number of words is complete: adding a word here would make
    // the stream longer than its bit count says.
    if (rest == 0) return 0;
    r->GetWord(last);
    if (r->AtEnd()) return rest;
    PutWord(stored_form(bit_order(*last) & leading_mask(rest)));
    return 0;
}

uint32_t BitRunWriter::CopyBitsAt(BitRunReader *r, uint32_t *last, uint32_t offset, uint32_t nbits) {
    *last = 0;
    if (r->SkipWords(offset / 32) != 0) return nbits;
    uint32_t s = offset % 32;
    if (s == 0) return CopyBits(r, last, nbits);
    if (nbits == 0) return 0;
    r->GetWord(last);
    if (r->AtEnd()) return nbits;
    uint32_t cur = bit_order(*last);
    uint32_t remaining = nbits;
    while (remaining >= 32) {
        uint32_t next_stored;
        r->GetWord(&next_stored);
        if (r->AtEnd()) return remaining;
        *last = next_stored;
        uint32_t next = bit_order(next_stored);
        uint32_t out = cur << s | next >> (32 - s);
        remaining -= 32;
        uint32_t run = r->PendingRun();
        if ((out == 0 || out == 0xFFFFFFFFu) && next == out && run && ((out != 0) == (r->PendingFill() != 0)) &&
            remaining >= 32) {
            // The source words ahead are all the same fill, so are the
            // output words they make: pass the run over whole.
            uint32_t k = std::min(run, remaining / 32);
            uint32_t moved = k - r->SkipWords(k);
            PutRun(moved + 1, out != 0);
            remaining -= moved * 32;
            cur = next;
            continue;
        }
        PutWord(stored_form(out));
        cur = next;
    }
    if (remaining == 0) return 0;
    uint32_t out = cur << s;
    if (remaining > 32 - s) {
        uint32_t next_stored;
        r->GetWord(&next_stored);
        if (r->AtEnd()) return remaining;
        *last = next_stored;
        out |= bit_order(next_stored) >> (32 - s);
    }
    PutWord(stored_form(out & leading_mask(remaining)));
    return 0;
}

// ---- bit conversions ----------------------------------------------------------

uint32_t bits_from_uint64(uint64_t *value, uint32_t *pos, uint32_t count) {
    if (*pos >= count) return 0;
    uint32_t k = std::min<uint32_t>(32, count - *pos);
    uint32_t top = uint32_t(*value >> 32) & leading_mask(k);
    *value <<= k;
    *pos += k;
    return stored_form(top);
}

int bits_from_text(UTIStream *in, int *stop, uint32_t *word, uint32_t *pos, uint32_t count) {
    uint32_t v = 0;
    uint32_t read = 0;
    *word = 0;
    while (*pos < count && read < 32) {
        char c;
        if (ut_read_inline(in, &c, 1) != 1) break;
        if (c != '0' && c != '1') {
            *stop = 1;
            *word = stored_form(v);
            return 0;
        }
        if (c == '1') v |= 0x80000000u >> read;
        ++read;
        ++*pos;
    }
    *word = stored_form(v);
    if (read == 0) *stop = 1;
    return 1;
}

uint32_t bits_read_bytes(UTBufferedIStream *in, int *end, uint32_t *pos, uint32_t count) {
    if (*pos >= count) return 0;
    uint32_t want = std::min<uint32_t>(4, (count - *pos + 7) / 8);
    uint8_t b[4] = {0, 0, 0, 0};
    unsigned got = ut_read_inline(in, b, want);
    if (got == 0) {
        *end = 1;
        return 0;
    }
    uint32_t valid = std::min<uint32_t>(8 * got, count - *pos);
    uint32_t w;
    std::memcpy(&w, b, 4);
    *pos += valid;
    return stored_form(bit_order(w) & leading_mask(valid));
}
