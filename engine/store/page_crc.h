// The CRC-32 of page checksums: the standard reflected CRC-32 (polynomial
// 0xEDB88320, initial value and final XOR all ones) that zlib's crc32
// computes, with the same chaining: page_crc32(page_crc32(0, a), b) is the
// CRC of a followed by b. On a processor with carry-less multiplication
// (PCLMULQDQ) the whole 16-byte blocks of a run of 64 bytes or more are
// folded with it, 64 bytes a step; the tail, short runs and processors
// without it go through zlib's crc32. The answer is the same either way.
#pragma once
#include <stddef.h>
#include <stdint.h>

uint32_t page_crc32(uint32_t crc, const void *data, size_t length);
// Whether this processor folds with carry-less multiplication.
bool page_crc32_folds();
