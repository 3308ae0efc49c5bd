// Decimal digit sources: exact numbers between the engine's packed decimal
// (precision, scale, two decimal digits a byte, the sign in the last low
// nibble: 0xC or 0xF positive, else negative) and TDS's numeric (a sign
// byte, 1 negative, then a big-endian base-256 magnitude) and money (an
// integer in units of 1/10000), without floating point and without the
// heap. A source yields a number's digits least significant first in its
// radix; a_base_x_num re-radixes another source (10 <-> 256) in a work area
// of 50 limbs; a number that does not fit it is refused (the converters
// answer false and write nothing), never an overrun.
#pragma once

#include <stddef.h>
#include <stdint.h>

class a_digit_source {
public:
    virtual ~a_digit_source() = default;
    // The next digit, or 0 when none remain.
    virtual uint32_t NextDigit() = 0;

    int32_t sign = 1;  // 1 positive, 0 negative
    uint32_t radix = 10;
    uint32_t precision = 0;
    uint32_t scale = 0;
    uint32_t remaining = 0;
};

class a_packed_digit_source : public a_digit_source {
public:
    // packed: precision, scale, then precision / 2 + 1 bytes of digits.
    explicit a_packed_digit_source(const uint8_t *packed);
    uint32_t NextDigit() override;

private:
    const uint8_t *current_;
    bool high_;
};

class a_binary_digit_source : public a_digit_source {
public:
    // bytes: the sign byte, then the big-endian magnitude.
    a_binary_digit_source(const uint8_t *bytes, uint32_t length, uint32_t precision, uint32_t scale);
    uint32_t NextDigit() override;

private:
    const uint8_t *current_;
};

class a_base_x_num : public a_digit_source {
public:
    enum : int { kLimbs = 50 };
    explicit a_base_x_num(a_digit_source &source);
    uint32_t NextDigit() override;
    // False when the source had more digits than the work area holds.
    bool fits() const { return fits_; }

private:
    void DivideOut();

    uint32_t limbs_[kLimbs] = {};
    int32_t top_ = -1;  // index of the most significant limb, -1 for zero
    uint32_t in_base_ = 10000;
    uint32_t out_left_ = 0;
    uint32_t out_limb_ = 0;
    uint32_t out_base_ = 65536;
    uint32_t out_per_limb_ = 2;
    bool fits_ = true;
};

// The length of a TDS numeric of precision p: p * 6966589 / 2^24 + 2.
uint32_t tds_numeric_length(uint32_t precision);
// The length of a packed decimal of precision p: p / 2 + 3.
inline uint32_t packed_decimal_length(uint32_t precision) { return precision / 2 + 3; }

// Packed -> TDS numeric of the packed value's precision (out: room bytes,
// at least tds_numeric_length). False when it does not fit.
bool tds_numeric_from_packed(const uint8_t *packed, uint8_t *out, uint32_t room, uint32_t *written);
// TDS numeric (length bytes) -> packed of precision p and scale s (out:
// room bytes). False when the value has more digits than p or is too long.
bool packed_from_tds_numeric(const uint8_t *numeric, uint32_t length, uint32_t precision, uint32_t scale, uint8_t *out,
                             uint32_t room);
// A signed integer of 4 or 8 bytes in units of 1/10000 -> packed of
// precision 10 or 20, scale 4.
bool packed_from_money(int64_t value, uint32_t width, uint8_t *out, uint32_t room);
// Packed -> 64-bit integer of its digits (the scale is not applied). False
// when it does not fit.
bool int64_from_packed(const uint8_t *packed, int64_t *out);
// TDS numeric -> text: "+" or "-", then exactly digits digits with "." after
// the last scale of them (leading zeros kept), NUL ended. False when the
// value has more digits than asked or the room is short.
bool tds_numeric_text(const uint8_t *numeric, uint32_t length, uint32_t digits, uint32_t scale, char *out, size_t room);
