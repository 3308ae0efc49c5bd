// UUID text forms: fixed-width lower-case hexadecimal, no locale involved.
#include "utils/streams/uuid_text.h"

namespace {

// Turns 16 bytes into hex text through one shared routine, with or without dashes, and copies UUID
// records field by field without involving the text path.
const char kHex[] = "0123456789abcdef";

int to_digits(const uint8_t bytes[16], char *buf, bool dashes) {
    char *out = buf;
    for (int i = 0; i < 16; ++i) {
        // Dashes go before bytes 4, 6, 8 and 10, giving groups of 4, 2, 2, 2 and 6 bytes.
        if (dashes && (i == 4 || i == 6 || i == 8 || i == 10)) *out++ = '-';
        *out++ = kHex[bytes[i] >> 4];
        *out++ = kHex[bytes[i] & 0x0F];
    }
    *out = '\0';
    // The count leaves out the zero byte: 32 digits, plus 4 if dashed.
    return static_cast<int>(out - buf);
}

}  // namespace

int uuid_to_text(const uint8_t bytes[16], char *buf) { return to_digits(bytes, buf, true); }

int uuid_to_hex(const uint8_t bytes[16], char *buf) { return to_digits(bytes, buf, false); }

void uuid_copy(const a_uuid_record *from, a_uuid_record *to) {
    to->time_low = from->time_low;
    to->time_mid = from->time_mid;
    to->time_hi_and_version = from->time_hi_and_version;
    to->clock_seq_hi_and_reserved = from->clock_seq_hi_and_reserved;
    to->clock_seq_low = from->clock_seq_low;
    for (int i = 0; i < 6; ++i) to->node[i] = from->node[i];
}

void uuid_assign(a_uuid_record *to, const a_uuid_record *from) { uuid_copy(from, to); }
