// Test helper: a value string over caller memory. Its stream delivers
// `deliver` of its `length` bytes (fewer: a source that ends short, as a
// failing stream would). Never freed by reference counting.
#pragma once
#include <stdint.h>

#include <new>

#include "engine/values/value_string.h"

class MemoryString final : public a_string {
public:
    MemoryString(const uint8_t *p, uint32_t n) : data(p), deliver(n) {
        length = n;
        flags = DBSTR_NEVER_FREED;
    }
    struct Stream : IDbIStream {
        void Fill() override { SetEnd(); }
    };
    IDbIStream *open_istream(void *buffer, uint32_t offset, void *) override {
        Stream *s = ::new (buffer) Stream;
        s->string = this;
        uint8_t *p = const_cast<uint8_t *>(data);
        s->cur_ = p + (offset < deliver ? offset : deliver);
        s->end_ptr_ = p + deliver;
        return s;
    }
    uint8_t first_byte() override { return length ? data[0] : 0; }
    const uint8_t *data;
    uint32_t deliver;
};
