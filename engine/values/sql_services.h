// Heap, collation and string services handed to the SQL-layer code that is
// written against interfaces: OVHeap (IDBHeap) over an engine heap,
// ORVACollation (IDBCollation) over a database collation, ORVAString
// (IDBString) writing or reading one value string. Each answers a query by
// 20-byte interface id (OVUnknown's or its own), then counts references
// (OVHeap does not: its count is always 1). Each object is used by one
// request at a time; counts are plain.
//
// ORVAString states: idle (not active); writing (active, writable: an output
// stream on a new temporary string is open); reading (active, not writable:
// an input stream at offset 0 is open when a string is held). Operations of
// another state answer false or 0 and change nothing.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "engine/values/engine_support.h"
#include "engine/values/value_string.h"

class UTCollationImplementationBase;
class IDbIStream;
class IDbOStream;

extern const a_interface_id kIDBCollationId;  // 1B2FF942-4A1B-11D0-BAE7-0080C789E383, 3
extern const a_interface_id kIDBStringId;     // 1B2FF941-..., 3
extern const a_interface_id kIDBHeapId;       // 1B2FF940-..., 3

class OVHeap {
public:
    virtual bool QueryInterface(const void *id, void **out);
    virtual uint32_t AddRef() { return 1; }
    virtual uint32_t Release() { return 1; }
    virtual void *Allocate(size_t size, uint16_t tag);
    virtual void Free(void *piece);
    virtual void *Reallocate(void *piece, size_t size);
    virtual ~OVHeap() = default;

    // The anchor's heap (none: the current heap); the largest piece is the
    // process-wide one for a shared heap, the per-connection one otherwise.
    void InitOnHeap(const void *anchor);
    void InitDefault();
    // Pages of this heap plus the current heap's against the query quota;
    // false below the minimum page count for quota checks.
    bool OverQuota() const;
    const void *anchor() const { return anchor_; }
    uint32_t max_piece() const { return max_piece_; }

private:
    const void *anchor_ = nullptr;
    uint32_t max_piece_ = 0;
};
// The page count below which OverQuota does not ask the quota (default 0).
void ovheap_set_quota_min_pages(uint32_t pages);

class ORVACollation {
public:
    explicit ORVACollation(const UTCollationImplementationBase *c) : refs_(1), collation_(c) {}
    virtual bool QueryInterface(const void *id, void **out);
    // The count before the increment.
    virtual uint32_t AddRef() { return refs_++; }
    // The count after the decrement; at 0 the object is deleted.
    virtual uint32_t Release();
    virtual int CompareText(const char *a, const char *b) const;
    virtual int CompareTextN(const char *a, const char *b, size_t n) const;
    virtual int ExtraBytes(uint8_t first) const;
    virtual int IsClass20(const uint8_t *p, size_t n) const;
    virtual int IsClass40(const uint8_t *p, size_t n) const;
    virtual int IsClass60(const uint8_t *p, size_t n) const;
    virtual size_t ToUpper(const char *text, char *buffer, size_t size) const;
    virtual size_t ToLower(const char *text, char *buffer, size_t size) const;
    virtual bool IsMultiByte() const;
    virtual const UTCollationImplementationBase *Collation() const { return collation_; }
    virtual ~ORVACollation() = default;
    uint32_t refs() const { return refs_; }

private:
    uint32_t refs_;
    const UTCollationImplementationBase *collation_;
};

class ORVAString {
public:
    ORVAString() = default;
    virtual bool QueryInterface(const void *id, void **out);
    virtual uint32_t AddRef() { return refs_++; }
    virtual uint32_t Release();
    virtual bool BeginWrite(uint32_t size, OVHeap *heap);
    virtual bool PutByte(uint8_t b);
    virtual bool PutBytes(const void *bytes, uint32_t n);
    virtual int Unsupported() { return 0; }
    virtual bool Discard();
    virtual bool BeginRead();
    virtual bool GetByte(uint8_t *out);
    virtual bool GetBytes(void *buffer, uint32_t n);
    virtual uint32_t Length() const;
    virtual bool Finish();
    virtual ~ORVAString();

    // Takes the string (one reference) and opens it for reading.
    bool AttachForRead(a_string *s);
    // The held string while active, else none (no reference added).
    a_string *String() const { return active_ ? string_ : nullptr; }
    uint32_t refs() const { return refs_; }

private:
    void CloseStream();
    uint32_t refs_ = 1;
    uint32_t active_ = 0;
    uint32_t writable_ = 0;
    a_dbstr_stream_storage storage_;
    IDbOStream *out_ = nullptr;
    IDbIStream *in_ = nullptr;
    a_string *string_ = nullptr;
};
