// Bit counting over arrays of 32-bit words (page bitmaps and bit sets).
#pragma once

#include <stdint.h>

uint32_t bits_count32(uint32_t word);
// Total set bits; blocks of eight words go through a carry-save adder tree.
uint32_t bits_count_array(const uint32_t *words, uint32_t count);
// Index (word * 32 + bit) of the lowest set bit, or count * 32 when none.
uint32_t bits_first_set(const uint32_t *words, uint32_t count);
