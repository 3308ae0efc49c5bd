// Heap, collation and string services of the SQL layer (see sql_services.h).
#include "engine/values/sql_services.h"

#include <string.h>

#include "engine/request/request_context.h"
#include "engine/store/heap.h"
#include "engine/values/db_stream.h"
#include "utils/etc/collation.h"

namespace {

// Zeroes the whole id before parsing, then adds the version number 3, because an interface query
// compares the GUID and the version together.
a_interface_id make_id(const char *text) {
    a_interface_id id{};
    guid_parse(text, id.guid);
    id.version = 3;
    return id;
}

// While this is 0 no page count lies below it, so OverQuota asks the quota each time.
uint32_t g_quota_min_pages = 0;

// Adds no reference itself, which is why OVHeap can use it directly. On a mismatch *out is left
// untouched, so callers must test the result before they use the pointer.
bool query(const void *id, const a_interface_id &own, void *self, void **out) {
    if (interface_id_equal(id, kOVUnknownId) || interface_id_equal(id, own)) {
        *out = self;
        return true;
    }
    return false;
}

// A counted service: the query adds a reference on a match; the last
// release deletes the object.
template <class T>
bool query_counted(T *self, const void *id, const a_interface_id &own, void **out) {
    if (!query(id, own, self, out)) return false;
    self->AddRef();
    return true;
}

template <class T>
uint32_t release_counted(T *self, uint32_t *refs) {
    // The new count is kept in a local because refs points into the object, which is gone after
    // the delete.
    uint32_t n = --*refs;
    if (n == 0) delete self;
    return n;
}

}  // namespace

const a_interface_id kIDBCollationId = make_id("1B2FF942-4A1B-11D0-BAE7-0080C789E383");
const a_interface_id kIDBStringId = make_id("1B2FF941-4A1B-11D0-BAE7-0080C789E383");
const a_interface_id kIDBHeapId = make_id("1B2FF940-4A1B-11D0-BAE7-0080C789E383");

// ---- OVHeap ----

void ovheap_set_quota_min_pages(uint32_t pages) { g_quota_min_pages = pages; }

bool OVHeap::QueryInterface(const void *id, void **out) { return query(id, kIDBHeapId, this, out); }
void *OVHeap::Allocate(size_t size, uint16_t tag) { return heap_alloc(anchor_, tag, size); }
void OVHeap::Free(void *piece) { heap_free(piece); }
void *OVHeap::Reallocate(void *piece, size_t size) { return heap_realloc(piece, size); }

void OVHeap::InitOnHeap(const void *anchor) {
    // Without an anchor the current heap's handle is stored in its place, so later allocations
    // stay on the heap that was current here even if another one becomes current.
    anchor_ = anchor != nullptr ? anchor : reinterpret_cast<const void *>(heap_current());
    a_heap_handle h = heap_of(anchor_);
    max_piece_ = uint32_t(h == 0 || heap_is_shared(h) ? heap_max_piece_size() : heap_db_max_piece());
}

void OVHeap::InitDefault() {
    anchor_ = reinterpret_cast<const void *>(heap_current());
    max_piece_ = uint32_t(heap_max_piece_size());
}

bool OVHeap::OverQuota() const {
    uint32_t pages =
        heap_owner_page_count(anchor_) + heap_owner_page_count(reinterpret_cast<const void *>(heap_current()));
    // With a minimum of 100, heaps of 30 and 50 pages answer false without asking the quota; from
    // 100 pages together the quota decides.
    if (pages < g_quota_min_pages) return false;
    return heap_over_quota(pages);
}

// ---- ORVACollation ----

bool ORVACollation::QueryInterface(const void *id, void **out) { return query_counted(this, id, kIDBCollationId, out); }
uint32_t ORVACollation::Release() { return release_counted(this, &refs_); }

int ORVACollation::CompareText(const char *a, const char *b) const { return collation_->Compare(a, b); }
int ORVACollation::CompareTextN(const char *a, const char *b, size_t n) const {
    return collation_->CompareLimited(a, b, n);
}
int ORVACollation::ExtraBytes(uint8_t first) const { return collation_->classes[first] & kCollTrailMask; }

int ORVACollation::IsClass20(const uint8_t *p, size_t n) const {
    if (n == 0) return 0;
    // The class entry of the first byte settles the common case; otherwise IsAlpha looks at the
    // character itself. The result is the class bit or 0, not 1 or 0.
    if (collation_->classes[p[0]] & kCollAlpha) return kCollAlpha;
    return collation_->IsAlpha(p, n) ? kCollAlpha : 0;
}

int ORVACollation::IsClass40(const uint8_t *p, size_t n) const {
    if (n == 0) return 0;
    uint8_t cls = collation_->classes[p[0]];
    if (cls & kCollDigit) return kCollDigit;
    // This class marks a byte that can merely begin a digit, so the verdict needs the whole
    // character.
    if (cls & kCollLeadDigit) return collation_->IsDigit(p, n) ? kCollDigit : 0;
    return 0;
}

int ORVACollation::IsClass60(const uint8_t *p, size_t n) const {
    if (n == 0) return 0;
    uint8_t bits = collation_->classes[p[0]] & (kCollAlpha | kCollDigit);
    // One class bit in the table is enough to return at once; the two slower tests run when both
    // bits are clear, and their results may be combined.
    if (bits != 0) return bits;
    return (collation_->IsAlpha(p, n) ? kCollAlpha : 0) | (collation_->IsDigit(p, n) ? kCollDigit : 0);
}

size_t ORVACollation::ToUpper(const char *text, char *buffer, size_t size) const {
    size_t n = collation_->UpperText(reinterpret_cast<uint8_t *>(buffer), size, reinterpret_cast<const uint8_t *>(text),
                                     strlen(text));
    // The terminator is written only when there is room. A result equal to size therefore means
    // the buffer holds no terminator.
    if (n < size) buffer[n] = 0;
    return n;
}

size_t ORVACollation::ToLower(const char *text, char *buffer, size_t size) const {
    size_t n = collation_->LowerText(reinterpret_cast<uint8_t *>(buffer), size, reinterpret_cast<const uint8_t *>(text),
                                     strlen(text));
    if (n < size) buffer[n] = 0;
    return n;
}

bool ORVACollation::IsMultiByte() const { return collation_->multibyte != 0; }

// ---- ORVAString ----

bool ORVAString::QueryInterface(const void *id, void **out) { return query_counted(this, id, kIDBStringId, out); }
uint32_t ORVAString::Release() { return release_counted(this, &refs_); }

ORVAString::~ORVAString() {
    // The stream has to go before the string, since closing an output stream still writes the
    // final length into the string.
    CloseStream();
    if (string_ != nullptr) dbstr_release(string_);
}

void ORVAString::CloseStream() {
    // The streams are built inside storage_, so they are destroyed by explicit destructor calls
    // and no memory is freed. Clearing both pointers makes a second call harmless and leaves
    // storage_ free for the next stream.
    if (out_ != nullptr) out_->~IDbOStream();
    if (in_ != nullptr) in_->~IDbIStream();
    out_ = nullptr;
    in_ = nullptr;
}

bool ORVAString::BeginWrite(uint32_t size, OVHeap *heap) {
    CloseStream();
    if (string_ != nullptr) dbstr_release(string_);
    string_ = nullptr;
    // The state becomes writing before the allocation. If that fails, out_ stays null and PutBytes
    // answers false.
    active_ = 1;
    writable_ = 1;
    DbTempString *t = dbstr_new_temp(heap ? heap->anchor() : nullptr, size, 1, nullptr, nullptr, false);
    if (t == nullptr) return false;
    string_ = t;
    out_ = t->open_ostream(&storage_, conn_current());
    return out_ != nullptr;
}

bool ORVAString::PutByte(uint8_t b) { return PutBytes(&b, 1); }

bool ORVAString::PutBytes(const void *bytes, uint32_t n) {
    if (!active_ || !writable_ || out_ == nullptr) return false;
    out_->Write(bytes, n);
    return !out_->Failed();
}

bool ORVAString::Discard() {
    if (!active_) return false;
    CloseStream();
    if (string_ != nullptr) dbstr_release(string_);
    string_ = nullptr;
    active_ = 0;
    writable_ = 0;
    return true;
}

bool ORVAString::BeginRead() {
    CloseStream();
    active_ = 1;
    writable_ = 0;
    // Without a held string the object still enters the reading state, but GetBytes then answers
    // false for lack of a stream.
    if (string_ != nullptr) in_ = string_->open_istream(&storage_, 0, conn_current());
    return true;
}

bool ORVAString::AttachForRead(a_string *s) {
    // An idle object refuses the string and does not keep it, so the reference stays with the
    // caller.
    if (!active_) return false;
    CloseStream();
    // Releasing the string when it is the one already held could free it just before it is opened.
    if (string_ != nullptr && string_ != s) dbstr_release(string_);
    string_ = s;
    writable_ = 0;
    in_ = s ? s->open_istream(&storage_, 0, conn_current()) : nullptr;
    return true;
}

bool ORVAString::GetByte(uint8_t *out) { return GetBytes(out, 1); }

bool ORVAString::GetBytes(void *buffer, uint32_t n) {
    if (!active_ || writable_ || in_ == nullptr) return false;
    // A short read answers false, yet the bytes it did get have been consumed from the stream.
    return dbstr_read_full(in_, static_cast<uint8_t *>(buffer), n) == n;
}

// While an output stream is open this does not include what is being written, because the length
// is stored when the stream closes.
uint32_t ORVAString::Length() const { return active_ && string_ ? string_->length : 0; }

bool ORVAString::Finish() {
    if (!active_) return false;
    // The failure state must be read before CloseStream destroys the stream. The object stays
    // active afterwards, so String() still hands out the result.
    bool ok = out_ == nullptr || !out_->Failed();
    CloseStream();  // closing the output stream sets the string's length
    return ok;
}
