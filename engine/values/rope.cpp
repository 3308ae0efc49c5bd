// Ropes and their streams. Every rope stream shares its child stream's
// window, cut so that the rope's position never passes the rope's length;
// the child stream lives in a piece of DBSTR_STREAM_BYTES and names the rope
// stream as its parent, so a child that moves its window after a wait moves
// the rope's too.
#include "engine/values/rope.h"

#include <string.h>
#include <new>

#include "engine/request/request_error.h"
#include "engine/values/db_stream.h"
#include "engine/values/dbstr_ops.h"
#include "utils/etc/collation.h"

namespace {

// Builds an object on the heap of owner, or answers null when no piece can be had. The object
// takes over string references passed as arguments only if it is built, so on null the caller
// still has to release them.
template <typename T, typename... A>
T *make_near(const void *owner, uint16_t tag, A... args) {
    void *piece = heap_alloc(owner, tag, sizeof(T));
    return piece ? ::new (piece) T(args...) : nullptr;
}

bool multibyte(const UTCollationImplementationBase *c) { return c && c->multibyte; }

// The copy is a new reference that the caller releases or hands on.
a_string *flatten(a_string *s, const void *owner) { return dbstr_copy_to_temp(owner, s); }

// ---- streams

class RopeIStreamBase : public IDbIStream {
public:
    RopeIStreamBase(a_string *rope, Connection *c) {
        connection = c;
        string = rope;
        cur_ = end_ptr_ = nullptr;
    }
    ~RopeIStreamBase() override { close_child(); }
    // position_ is the end of the window already served, so reaching the rope's length means
    // nothing is left, even if the child has more bytes.
    void Fill() override {
        if (end_ || position_ >= string->length || child_ == nullptr) {
            finish();
            return;
        }
        child_->Fill();
        take_window();
    }

protected:
    void finish() {
        close_child();
        SetEnd();
    }
    // The child was constructed in place inside piece_, so it is destroyed by an explicit
    // destructor call and its memory is freed separately, in that order.
    void close_child() {
        if (child_) {
            child_->~IDbIStream();
            child_ = nullptr;
        }
        if (piece_) {
            heap_free(piece_);
            piece_ = nullptr;
        }
    }
    // Opens the child's stream at offset in the rope's piece.
    bool open_child(a_string *s, uint32_t offset) {
        // The piece is reused for the next child, so the old stream must be destroyed before a new
        // one is constructed over it. When the open fails the piece is kept until finish() or the
        // destructor frees it.
        if (child_) {
            child_->~IDbIStream();
            child_ = nullptr;
        }
        if (piece_ == nullptr) piece_ = heap_alloc(nullptr, HEAP_TAG_MISC, DBSTR_STREAM_BYTES);
        child_ = s->open_istream(piece_, offset, connection);
        if (child_ == nullptr) return false;
        child_->parent = this;
        return true;
    }
    // Takes the child's window, cut at the rope's length; ends the rope
    // stream when the child has ended.
    void take_window() {
        // A child may open with an empty window and fill it on its first
        // read (a stored compressed value decompresses lazily): an empty
        // window ends the rope only when the child has ended.
        while (child_ != nullptr && child_->cur_ == child_->end_ptr_ && !child_->AtEnd())
            child_->Fill();
        // A child can report its end while its window still holds the last bytes, so both an ended
        // child and an empty window are needed to stop.
        if (child_ == nullptr || (child_->AtEnd() && child_->cur_ == child_->end_ptr_)) {
            finish();
            return;
        }
        cur_ = child_->cur_;
        end_ptr_ = child_->end_ptr_;
        // With a rope length of 10, position_ at 8 and a child window of 6 bytes, 2 bytes are kept
        // and position_ becomes 10. The next Fill then finishes without asking the child.
        uint32_t left = string->length - position_;
        if (uint32_t(end_ptr_ - cur_) > left) end_ptr_ = cur_ + left;
        position_ += uint32_t(end_ptr_ - cur_);
        if (cur_ == end_ptr_) finish();
    }

    uint32_t position_ = 0;  // rope offset of the window's end
    IDbIStream *child_ = nullptr;
    void *piece_ = nullptr;
};

// Rope offset a is child offset start + a: with start 5, offset 3 opens the child at 8. The child
// may run past the slice, and the cut in take_window is what stops it.
class SubstringRopeIStream final : public RopeIStreamBase {
public:
    SubstringRopeIStream(Substring_Rope *r, uint32_t a, Connection *c) : RopeIStreamBase(r, c) {
        if (a >= r->length || !open_child(r->child, r->start + a)) {
            finish();
            return;
        }
        // position_ has to be set before take_window, which works out the bytes left from it.
        position_ = a;
        take_window();
    }
};

// One child stream is open at a time: the left side's, then the right side's in the same piece. An
// opening offset equal to the left length starts directly at offset 0 of the right side.
class ConcatRopeIStream final : public RopeIStreamBase {
public:
    ConcatRopeIStream(Concat_Rope *r, uint32_t a, Connection *c) : RopeIStreamBase(r, c) {
        if (a >= r->length) {
            finish();
            return;
        }
        in_left_ = a < r->left()->length;
        bool ok = in_left_ ? open_child(r->left(), a) : open_child(r->right(), a - r->left()->length);
        if (!ok) {
            finish();
            return;
        }
        position_ = a;
        take_window();
    }
    void Fill() override {
        Concat_Rope *r = static_cast<Concat_Rope *>(string);
        if (end_ || position_ >= r->length) {
            finish();
            return;
        }
        // The left side's bytes have all been served, so the right side is opened and its first
        // window is taken at once; a Fill on top of that would skip the window.
        if (in_left_ && position_ >= r->left()->length) {
            in_left_ = false;
            position_ = r->left()->length;
            if (!open_child(r->right(), 0)) {
                finish();
                return;
            }
            take_window();
            return;
        }
        child_->Fill();
        if (in_left_ && child_->AtEnd() && child_->cur_ == child_->end_ptr_) {
            // The left side ended early: go on with the right side.
            position_ = r->left()->length;
            // position_ now equals the left length, so this inner call either switches to the
            // right side or, if nothing follows, finishes. It cannot come back here, because the
            // switch clears in_left_.
            Fill();
            return;
        }
        take_window();
    }

private:
    bool in_left_ = false;
};

// Serves the copies in one of two ways. A child longer than ROPE_PATTERN_BYTES is streamed and
// opened again for each copy; a shorter one is read into a buffer of whole copies that is handed
// out repeatedly, with no child stream at all.
class RepeatRopeIStream final : public RopeIStreamBase {
public:
    RepeatRopeIStream(Repeat_Rope *r, uint32_t a, Connection *c) : RopeIStreamBase(r, c) {
        const uint32_t total = r->length, unit = r->child->length;
        if (a >= total || total == 0 || unit == 0) {
            finish();
            return;
        }
        position_ = a;
        if (unit > ROPE_PATTERN_BYTES) {
            if (!open_child(r->child, a % unit)) {
                finish();
                return;
            }
            take_window();
            return;
        }
        // A short child is read once into a pattern of whole copies.
        const uint32_t room = total < ROPE_PATTERN_BYTES ? total : ROPE_PATTERN_BYTES;
        pattern_ = static_cast<uint8_t *>(heap_alloc(nullptr, HEAP_TAG_MISC, room));
        uint32_t got = dbstr_read(r->child, 0, pattern_, unit);
        if (got != unit) {
            finish();
            return;
        }
        uint32_t copies = 1;
        // Copies are added while they fit the buffer and the rest of the rope is not yet covered.
        // With a unit of 3, a total of 30, an offset of 20 and room for 30 bytes, 10 bytes are
        // left, so 4 copies (12 bytes) are made. The first window starts at 20 % 3 = 2 and holds
        // exactly those 10 bytes.
        while (copies < room / unit && uint64_t(copies) * unit < uint64_t(total - a)) {
            memcpy(pattern_ + copies * unit, pattern_, unit);
            ++copies;
        }
        filled_ = copies * unit;
        serve(pattern_ + a % unit);
    }
    // The pattern outlives finish(), which closes just the child, so windows into it stay readable
    // until the stream is destroyed.
    ~RepeatRopeIStream() override {
        if (pattern_) heap_free(pattern_);
    }
    void Fill() override {
        Repeat_Rope *r = static_cast<Repeat_Rope *>(string);
        if (end_ || position_ >= r->length) {
            finish();
            return;
        }
        if (pattern_) {
            // The pattern holds whole copies, so the previous window ended on a copy boundary and
            // this one starts at the pattern's first byte.
            serve(pattern_);
            return;
        }
        // A position that is a multiple of the unit means a copy has just been completed, so the
        // child starts over at 0. Otherwise the same copy continues: with a unit of 5000, position
        // 10000 reopens the child and 10400 fills it.
        if (position_ % r->child->length == 0) {
            if (!open_child(r->child, 0)) {
                finish();
                return;
            }
        } else {
            child_->Fill();
        }
        take_window();
    }

private:
    // Makes the same cut at the rope's length as take_window, but over the pattern, where there is
    // no child to consult.
    void serve(uint8_t *from) {
        cur_ = from;
        end_ptr_ = pattern_ + filled_;
        uint32_t left = string->length - position_;
        if (uint32_t(end_ptr_ - cur_) > left) end_ptr_ = cur_ + left;
        position_ += uint32_t(end_ptr_ - cur_);
    }
    uint8_t *pattern_ = nullptr;
    uint32_t filled_ = 0;
};

static_assert(sizeof(void *) != 4 || sizeof(ConcatRopeIStream) <= DBSTR_STREAM_BYTES, "stream fits its piece");
static_assert(sizeof(void *) != 4 || sizeof(RepeatRopeIStream) <= DBSTR_STREAM_BYTES, "stream fits its piece");

}  // namespace

uint32_t dbstr_depth(const a_string *s) { return (s->flags & DBSTR_ROPE) ? static_cast<const DbRope *>(s)->depth : 1; }

// ---- the base behaviour

a_string *rope_concat_of(a_string *s, const void *owner, a_string *other) {
    // With one side empty the result is simply the other string, shared or copied, so no rope is
    // built and the depth does not grow.
    if (s->length == 0) return other->clone_to_heap(owner, false);
    if (other->length == 0) return s->clone_to_heap(owner, false);
    a_string *right = (other->flags & DBSTR_ROPE) && dbstr_depth(other) > ROPE_FLATTEN_DEPTH - 1
                          ? flatten(other, owner)
                          : other->clone_to_heap(owner, false);
    a_string *left = s->clone_to_heap(owner, false);
    // Until the rope exists nobody else owns the two references, so a failure at any step gives
    // them back here.
    Concat_Rope *r = left && right ? make_near<Concat_Rope>(owner, HEAP_TAG_CONCAT_ROPE, left, right) : nullptr;
    if (r == nullptr) {
        dbstr_release(left);
        dbstr_release(right);
    }
    return r;
}

// A count may be in characters, but a string has no more characters than bytes, so a count of at
// least the byte length from offset 0 covers the whole string and needs no rope.
a_string *rope_substring_of(a_string *s, const void *owner, uint32_t start, uint64_t count,
                            const UTCollationImplementationBase *c) {
    if (start == 0 && (count > 0xFFFFFFFFull || count >= s->length)) return s->clone_to_heap(owner, false);
    a_string *child = s->clone_to_heap(owner, false);
    if (child == nullptr) return nullptr;
    Substring_Rope *r = make_near<Substring_Rope>(owner, HEAP_TAG_SUBSTRING_ROPE, child);
    if (r == nullptr) {
        dbstr_release(child);
        return nullptr;
    }
    r->slice(start, count, c, false);
    return r;
}

a_string *dbstr_repeat(a_string *s, const void *owner, uint32_t n) {
    // The length is computed wide: a product past the maximum value length
    // is refused rather than wrapped.
    const uint64_t total = uint64_t(n) * s->length;
    if (total > DBSTR_MAX_LENGTH) {
        err_raise(ERR_STRING_TOO_LONG);
        return nullptr;
    }
    if (n == 1) return s->clone_to_heap(owner, false);
    // Zero copies give a fresh empty string; a rope is built from two copies upward.
    if (n == 0) return dbstr_new_temp(owner, 0, 1, nullptr, nullptr, false);
    a_string *child = s->clone_to_heap(owner, false);
    if (child == nullptr) return nullptr;
    Repeat_Rope *r = make_near<Repeat_Rope>(owner, HEAP_TAG_SUBSTRING_ROPE, child, n);
    if (r == nullptr) dbstr_release(child);
    return r;
}

// ---- DbRope

a_string *DbRope::concat(const void *owner, a_string *other) {
    // Below the limit a new rope is wrapped around this one. At the limit the work moves to a
    // flattened copy, which keeps the chain of nested streams a reader must open from growing
    // without bound.
    if (depth < ROPE_FLATTEN_DEPTH) return rope_concat_of(this, owner, other);
    a_string *flat = flatten(this, owner);
    if (flat == nullptr) return nullptr;
    a_string *r = flat->concat(owner, other);
    dbstr_release(flat);
    return r;
}

a_string *DbRope::substring(const void *owner, uint32_t from, uint64_t count, const UTCollationImplementationBase *c) {
    if (depth < ROPE_FLATTEN_DEPTH) return rope_substring_of(this, owner, from, count, c);
    a_string *flat = flatten(this, owner);
    if (flat == nullptr) return nullptr;
    a_string *r = flat->substring(owner, from, count, c);
    dbstr_release(flat);
    return r;
}

// Answers 0 for an empty or unreadable rope, which a caller cannot tell from a first byte that is
// 0.
uint8_t DbRope::first_byte() {
    uint8_t b = 0;
    return dbstr_read(this, 0, &b, 1) == 1 ? b : 0;
}

SingleStringRope::~SingleStringRope() { dbstr_release(child); }

DoubleStringRope::~DoubleStringRope() {
    dbstr_release(second);
    second = nullptr;
}

// ---- Concat_Rope

Concat_Rope::Concat_Rope(a_string *l, a_string *r) : DoubleStringRope(l, r) {
    // The sum is taken in 64 bits and clipped, so a longer result loses its tail: the streams stop
    // at length. The depth is one more than the deeper side's, so sides of 3 and 1 give 4.
    const uint64_t total = uint64_t(l->length) + r->length;
    length = total > ROPE_CONCAT_MAX_LENGTH ? ROPE_CONCAT_MAX_LENGTH : uint32_t(total);
    const uint32_t dl = dbstr_depth(l), dr = dbstr_depth(r);
    depth = (dl > dr ? dl : dr) + 1;
}

// Unless a copy is forced, a rope that may be shared with the owner's heap is answered as another
// reference to itself. Otherwise both sides are cloned the same way, and the constructor works out
// length and depth again.
a_string *Concat_Rope::clone_to_heap(const void *owner, bool force) {
    if (!force && dbstr_may_share(this, owner)) return dbstr_ref(this);
    a_string *l = left()->clone_to_heap(owner, force);
    a_string *r = right()->clone_to_heap(owner, force);
    Concat_Rope *copy = l && r ? make_near<Concat_Rope>(owner, HEAP_TAG_CONCAT_ROPE, l, r) : nullptr;
    if (copy == nullptr) {
        dbstr_release(l);
        dbstr_release(r);
    }
    return copy;
}

a_string *Concat_Rope::concat(const void *owner, a_string *other) {
    // Growing in place changes the string for whoever holds it, so it requires that no second
    // reference exists, that the rope is not a never-freed one and that the new owner may share
    // it. Failing that, or if the right side cannot be extended, the general path builds a new
    // rope.
    if (refs <= 1 && !(flags & DBSTR_NEVER_FREED) && dbstr_depth(left()) > dbstr_depth(right()) && other->length != 0 &&
        dbstr_may_share(this, owner)) {
        a_string *grown = right()->concat(owner, other);
        if (grown) {
            // The right side may itself have grown in place, and then grown is the same object
            // with one more reference. Releasing the old reference and storing the new one keeps
            // the count right in both cases.
            dbstr_release(second);
            second = grown;
            const uint64_t total = uint64_t(left()->length) + grown->length;
            length = total > ROPE_CONCAT_MAX_LENGTH ? ROPE_CONCAT_MAX_LENGTH : uint32_t(total);
            // The cached character count belongs to the shorter string and must not be served
            // again.
            cached_collation = 0;
            return dbstr_ref(this);
        }
    }
    return DbRope::concat(owner, other);
}

IDbIStream *Concat_Rope::open_istream(void *buffer, uint32_t offset, void *connection) {
    return buffer ? ::new (buffer) ConcatRopeIStream(this, offset, dbstr_stream_connection(connection)) : nullptr;
}

// ---- Substring_Rope

Substring_Rope::Substring_Rope(a_string *c) : SingleStringRope(c) {
    // A new slice covers the whole child; slice(), or the copying in clone_to_heap, narrows it
    // afterwards.
    length = c->length;
    depth = dbstr_depth(c) + 1;
}

// from and count are characters under a multibyte collation and bytes otherwise. For three 2-byte
// characters in a fresh rope starting at 0, from 1 and count 1 give d = 2 and end_bytes = 4, so
// start becomes 2 and length 2. All counting comes before start and length change, since a
// re-slice reads its own text through them.
void Substring_Rope::slice(uint32_t from, uint64_t count, const UTCollationImplementationBase *c, bool in_place) {
    // Counts are taken over the string as it is before the move: the child
    // for a fresh rope, this rope itself when it is re-sliced.
    a_string *base = in_place ? static_cast<a_string *>(this) : child;
    const uint32_t base_length = in_place ? length : child->length;
    const bool mb = multibyte(c);
    const uint32_t d = mb ? base->byte_length_of_chars(c, from) : from;
    uint64_t end_bytes = 0;
    // A count of at least the byte length cannot cut anything off, so the end is then found by
    // byte arithmetic without counting characters.
    const bool by_chars = mb && count <= 0xFFFFFFFFull && uint32_t(count) < base_length;
    if (by_chars) {
        uint64_t to = uint64_t(from) + count;
        end_bytes = base->byte_length_of_chars(c, to > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(to));
    }
    const uint64_t new_start = uint64_t(start) + d;
    // A start beyond the child gives an empty slice at the child's end, which keeps start a valid
    // child offset.
    if (new_start > child->length) {
        start = child->length;
        length = 0;
    } else {
        start = uint32_t(new_start);
        if (by_chars) {
            length = end_bytes > d ? uint32_t(end_bytes - d) : 0;
        } else {
            // A re-slice must stay inside the old slice as well as the child. With start 10 and
            // length 20 in a child of 100, from 5 and count 50 give avail = 15 and in_child = 85,
            // so the length is 15.
            uint64_t avail = d > base_length ? 0 : base_length - d;
            uint64_t n = count < avail ? count : avail;
            uint64_t in_child = child->length - start;
            length = uint32_t(n < in_child ? n : in_child);
        }
    }
    cached_collation = 0;
}

a_string *Substring_Rope::clone_to_heap(const void *owner, bool force) {
    if (!force && dbstr_may_share(this, owner)) return dbstr_ref(this);
    a_string *c = child->clone_to_heap(owner, force);
    Substring_Rope *copy = c ? make_near<Substring_Rope>(owner, HEAP_TAG_SUBSTRING_ROPE, c) : nullptr;
    if (copy == nullptr) {
        dbstr_release(c);
        return nullptr;
    }
    // The constructor has set the copy to the whole child, so the slice's bounds have to be
    // carried over by hand.
    copy->start = start;
    copy->length = length;
    return copy;
}

a_string *Substring_Rope::substring(const void *owner, uint32_t from, uint64_t count,
                                    const UTCollationImplementationBase *c) {
    // Narrowing in place adds no layer but would change the text for other holders, so it needs an
    // unshared rope that can be freed, lies below the depth limit and may be shared with the
    // owner.
    if (refs > 1 || (flags & DBSTR_NEVER_FREED) || depth >= ROPE_FLATTEN_DEPTH || !dbstr_may_share(this, owner))
        return DbRope::substring(owner, from, count, c);
    slice(from, count, c, true);
    return dbstr_ref(this);
}

IDbIStream *Substring_Rope::open_istream(void *buffer, uint32_t offset, void *connection) {
    return buffer ? ::new (buffer) SubstringRopeIStream(this, offset, dbstr_stream_connection(connection)) : nullptr;
}

// ---- Repeat_Rope

Repeat_Rope::Repeat_Rope(a_string *c, uint32_t n) : SingleStringRope(c), count(n) {
    // The cast relies on dbstr_repeat having refused a product past DBSTR_MAX_LENGTH; a clone
    // repeats a string of the same length as often.
    length = uint32_t(uint64_t(n) * c->length);
    depth = dbstr_depth(c) + 1;
}

a_string *Repeat_Rope::clone_to_heap(const void *owner, bool force) {
    if (!force && dbstr_may_share(this, owner)) return dbstr_ref(this);
    a_string *c = child->clone_to_heap(owner, force);
    Repeat_Rope *copy = c ? make_near<Repeat_Rope>(owner, HEAP_TAG_SUBSTRING_ROPE, c, count) : nullptr;
    if (copy == nullptr) dbstr_release(c);
    return copy;
}

namespace {

// The rope from the first character boundary after the first copy: the
// remaining copies as the reader of this rope sees them.
a_string *after_first_copy(Repeat_Rope *r, uint32_t missing) {
    // The slice uses no collation, so its offset is in bytes: a child of 2 bytes whose last
    // character lacks 1 byte gives a rest that starts at byte 3. It holds a reference to r until
    // the caller releases it.
    Substring_Rope *sub = make_near<Substring_Rope>(r, HEAP_TAG_SUBSTRING_ROPE, dbstr_ref(r));
    if (sub) sub->slice(r->child->length + missing, ~0ull, nullptr, false);
    return sub;
}

}  // namespace

// Avoids scanning all copies when the child can report its own count. If the child ends on a whole
// character, 3 characters repeated 4 times are 12. If its last character is completed by bytes of
// the next copy, the copies no longer break at the same places, so the first is counted alone and
// the rest is scanned from the next boundary.
uint32_t Repeat_Rope::char_length(const UTCollationImplementationBase *c) {
    if (!multibyte(c)) return length;
    if (count <= 1 || !(child->flags & DBSTR_HEAVY)) return DbHeavyString::char_length(c);
    const uint32_t id = dbstr_collation_id(c);
    if (cached_collation == id) return cached_count;
    DbHeavyString *h = static_cast<DbHeavyString *>(child);
    // The child must be counted first, because that can fill the cache from which missing_last is
    // read; the value is used just when that cache is for this collation.
    uint32_t unit = h->char_length(c);
    uint32_t missing = h->cached_collation == id ? h->missing_last : 0;
    uint32_t total;
    uint8_t tail_missing = 0;
    if (missing == 0) {
        total = uint32_t(uint64_t(unit) * count);
        tail_missing = 0;
    } else {
        a_string *rest = after_first_copy(this, missing);
        if (rest == nullptr) return DbHeavyString::char_length(c);
        total = unit + rest->char_length(c);
        // The rest ends where the rope ends, so what its last character lacks is what this rope's
        // last character lacks. It is read before the release.
        tail_missing = static_cast<DbHeavyString *>(rest)->missing_last;
        dbstr_release(rest);
    }
    cached_count = total;
    cached_collation = id;
    missing_last = tail_missing;
    return total;
}

uint32_t Repeat_Rope::byte_length_of_chars(const UTCollationImplementationBase *c, uint32_t n) {
    if (multibyte(c) && count > 1 && (child->flags & DBSTR_HEAVY)) {
        DbHeavyString *h = static_cast<DbHeavyString *>(child);
        const uint32_t id = dbstr_collation_id(c);
        uint32_t unit = h->char_length(c);
        uint32_t missing = h->cached_collation == id ? h->missing_last : 0;
        if (unit != 0 && missing == 0) {
            // For a child of 3 characters in 5 bytes, n = 7 is two whole copies, 10 bytes, plus
            // the bytes of the child's first character. An n past the end is held to the rope's
            // length.
            uint64_t bytes = uint64_t(n / unit) * child->length + child->byte_length_of_chars(c, n % unit);
            return bytes < length ? uint32_t(bytes) : length;
        }
        // The first unit characters take the child's bytes plus those that complete its last one,
        // and the other n - unit are measured in the rest. A smaller n, or a rest that cannot be
        // built, goes to the general count below.
        if (unit != 0 && n > unit) {
            a_string *rest = after_first_copy(this, missing);
            if (rest) {
                uint64_t bytes = uint64_t(child->length) + missing + rest->byte_length_of_chars(c, n - unit);
                dbstr_release(rest);
                return bytes < length ? uint32_t(bytes) : length;
            }
        }
    }
    return a_string::byte_length_of_chars(c, n);
}

IDbIStream *Repeat_Rope::open_istream(void *buffer, uint32_t offset, void *connection) {
    return buffer ? ::new (buffer) RepeatRopeIStream(this, offset, dbstr_stream_connection(connection)) : nullptr;
}
