// Processor identification through the x86 CPUID instruction.
// The highest standard and extended leaves are read once by a static
// initialiser; without CPUID they are 0 and 0x80000000.
#pragma once

#include <stdint.h>

struct cpuid_regs {
    uint32_t eax, ebx, ecx, edx;
};

bool cpuid_present();  // bit 21 (ID) of EFLAGS can be toggled
// CPUID of the leaf when it exists and does not exceed the highest leaf of
// its range; false otherwise.
bool cpuid_query(uint32_t leaf, cpuid_regs *regs);
bool cpu_has_64bit();        // extended leaf 0x80000001, EDX bit 29
bool cpu_leaf1_edx_bit30();  // leaf 1, EDX bit 30
bool cpu_has_cmpxchg8b();    // leaf 1, EDX bit 8
