// CPUID through the compiler's cpuid.h wrappers, which keep EBX (the PIC
// register on i386) intact.
#include "utils/unix/cpuid.h"

#include <cpuid.h>

namespace {

// Answers yes-or-no questions about the processor from CPUID bits. Each feature test asks
// cpuid_query for a leaf, and that checks the leaf against limits held in one local static, filled
// on first use and only read afterwards. A missing instruction or leaf counts as a missing
// feature.
struct ProcessorDescription {
    bool present;
    uint32_t max_standard;
    uint32_t max_extended;
    ProcessorDescription() : present(cpuid_present()), max_standard(0), max_extended(0x80000000u) {
        if (present) {
            max_standard = __get_cpuid_max(0, nullptr);
            max_extended = __get_cpuid_max(0x80000000u, nullptr);
        }
    }
};

const ProcessorDescription &description() {
    static const ProcessorDescription d;
    return d;
}

}  // namespace

bool cpuid_present() {
#if defined(__i386__)
    uint32_t before, after;
    // The first push keeps the original flags for the closing popfl; the second is the copy whose
    // bit 21 gets flipped.
    __asm__ volatile(
        "pushfl\n\t"
        "pushfl\n\t"
        "popl %0\n\t"
        "movl %0, %1\n\t"
        "xorl $0x200000, %0\n\t"
        "pushl %0\n\t"
        "popfl\n\t"
        "pushfl\n\t"
        "popl %0\n\t"
        "popfl\n\t"
        : "=&r"(after), "=&r"(before)
        :
        : "cc");
    return ((after ^ before) & 0x200000u) != 0;
#elif defined(__x86_64__)
    return true;
#else
    return false;
#endif
}

bool cpuid_query(uint32_t leaf, cpuid_regs *r) {
    const ProcessorDescription &d = description();
    if (!d.present) return false;
    // Intel processors answer a too-high leaf with the data of another leaf, so it must be refused
    // here.
    if (leaf < 0x80000000u ? leaf > d.max_standard : leaf > d.max_extended) return false;
    __cpuid_count(leaf, 0, r->eax, r->ebx, r->ecx, r->edx);
    return true;
}

bool cpu_has_64bit() {
    cpuid_regs r;
    return cpuid_query(0x80000001u, &r) && (r.edx & (1u << 29)) != 0;
}

bool cpu_leaf1_edx_bit30() {
    cpuid_regs r;
    return cpuid_query(1, &r) && (r.edx & (1u << 30)) != 0;
}

bool cpu_has_cmpxchg8b() {
    cpuid_regs r;
    return cpuid_query(1, &r) && (r.edx & (1u << 8)) != 0;
}
