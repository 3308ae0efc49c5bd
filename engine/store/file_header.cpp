// File header markers, the fill text and the probe (see file_header.h).
// The fill text and the markers are part of the stored format: changing them
// changes what new files hold after byte 700, so they stay as they are.
#include "engine/store/file_header.h"

#include <cstring>

const uint8_t kHdrMarkerFront[8] = {0xDA, 0x7A, 0xBA, 0x5E, 0x00, 0x45, 0x4D, 0x3D};
const uint8_t kHdrMarkerBack[8] = {0x3D, 0x4D, 0x45, 0x00, 0x5E, 0xBA, 0x7A, 0xDA};

namespace {
// 43 bytes: the rest of a new header page and the first table page body.
const char kFillText[] = "Orv database file - this space left unused.";
static_assert(sizeof kFillText - 1 == 43, "the fill text is 43 bytes");

uint32_t get32(const uint8_t *p, uint32_t off) {
    return uint32_t(p[off]) | uint32_t(p[off + 1]) << 8 | uint32_t(p[off + 2]) << 16 | uint32_t(p[off + 3]) << 24;
}
}  // namespace

void hdr_fill_pattern(uint8_t *buffer, uint32_t start, uint32_t end) {
    for (uint32_t i = start, j = 0; i < end; ++i, j = (j + 1) % 43) buffer[i] = uint8_t(kFillText[j]);
}

bool hdr_probe(const void *buffer, uint32_t length, uint32_t *page_size_exponent, uint32_t *backup_mark,
               uint32_t *format_class, uint8_t *capability_copy) {
    if (!buffer || length < HDR_SIZE) return false;
    const uint8_t *p = static_cast<const uint8_t *>(buffer);
    const uint32_t sig = get32(p, offsetof(DbFileHeader, signature));
    if (sig != HDR_SIGNATURE && sig != HDR_SIGNATURE_CREATING && get32(p, 0) != HDR_UNFINISHED_PAGE_WORD) return false;
    const uint32_t state = get32(p, offsetof(DbFileHeader, state));
    const uint32_t caps = offsetof(DbFileHeader, capabilities);
    if ((state & HDR_STATE_CAPABILITIES) && capability_copy) std::memcpy(capability_copy, p + caps, 16);
    if (page_size_exponent) *page_size_exponent = uint32_t(p[26]) | uint32_t(p[27]) << 8;
    const bool mark = (state & HDR_STATE_BACKUP_MARK) != 0;
    if (backup_mark) *backup_mark = mark ? 1 : 0;
    if (format_class) {
        const uint32_t w0 = get32(p, caps), w1 = get32(p, caps + 4);
        *format_class = (w1 & HDR_CAP1_REQUIRED) ? 3 : (w0 & 0x80000000u) ? 2 : (w0 >> 6) & 1;
    }
    return !mark;
}
