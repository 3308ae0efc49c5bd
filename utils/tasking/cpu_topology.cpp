// Processor topology from CPUID and the APIC ids seen while the thread is
// bound to each processor. Cached facts are computed once (call_once).
#include "utils/tasking/cpu_topology.h"

#include <cpuid.h>
#include <sched.h>
#include <string.h>
#include <unistd.h>

#include <mutex>

namespace {

// Works out how processors group into packages and picks a 32-bit affinity mask from that. CPUID
// gives the per-package counts, then a scan binds the calling thread to each processor in turn to
// collect APIC ids. cpu_map_from_apic files those ids into a package-by-slot table, and
// cpu_mask_from_map picks processors from it. Package count and hyper-threading come from one such
// scan, run on first use and kept; every mask request scans again.
struct CpuIds {
    char vendor[13];
    unsigned max_leaf, max_ext;
    unsigned l1_eax, l1_ebx, l1_ecx, l1_edx;
};

// The record is zeroed first, so the 12 vendor bytes end in a terminator and the leaf 1 fields
// read as 0 when that leaf is absent.
CpuIds read_ids() {
    CpuIds c;
    memset(&c, 0, sizeof c);
    unsigned a, b, cc, d;
    __cpuid(0, a, b, cc, d);
    c.max_leaf = a;
    // CPUID returns the vendor text in the order ebx, edx, ecx.
    memcpy(c.vendor, &b, 4);
    memcpy(c.vendor + 4, &d, 4);
    memcpy(c.vendor + 8, &cc, 4);
    if (c.max_leaf >= 1) __cpuid(1, c.l1_eax, c.l1_ebx, c.l1_ecx, c.l1_edx);
    __cpuid(0x80000000u, a, b, cc, d);
    c.max_ext = a;
    return c;
}

bool is_intel(const CpuIds &c) { return strcmp(c.vendor, "GenuineIntel") == 0; }
bool is_amd(const CpuIds &c) { return strcmp(c.vendor, "AuthenticAMD") == 0; }

// Describes whichever processor executes it, so the caller must already be bound to the one it
// asks about. Gives 0xFF when no APIC is reported.
unsigned current_apic(const CpuIds &c) {
    unsigned a, b, cc, d;
    __cpuid(1, a, b, cc, d);
    bool has_apic;
    if (is_amd(c)) {
        has_apic = true;
    } else {
        unsigned family = (a >> 8) & 0xF;
        unsigned ext_family = (a >> 20) & 0xFF;
        has_apic = (d >> 9) & 1;
        if (family == 15 || ext_family != 0) has_apic = has_apic || ((d >> 28) & 1);
    }
    return has_apic ? (b >> 24) & 0xFF : 0xFF;
}

struct Facts {
    int packages = 1;
    int hyperthreading = 0;
};

std::once_flag g_cores_once, g_facts_once;
int g_cores = 1;
Facts g_facts;

// The live scan: fills the map for n processors over p packages.
uint32_t topology_scan(int p, int n, Facts *facts) {
    int online = os_cpu_count();
    int logical = cpu_logical_per_package();
    // With one logical processor per package there is nothing to spread, so at most p processors
    // are used and no thread is rebound.
    if (logical < 2) {
        if (n > p) n = p;
        if (n > online) n = online;
        uint32_t mask = 0;
        cpu_set_t set;
        CPU_ZERO(&set);
        bool have = sched_getaffinity(0, sizeof set, &set) == 0;
        for (int i = 0; i < n && i < 32; ++i)
            if (!have || CPU_ISSET(i, &set)) mask |= 1u << i;
        if (facts) {
            facts->packages = online / cpu_cores_per_package();
            if (facts->packages < 1) facts->packages = 1;
            facts->hyperthreading = 0;
        }
        return mask;
    }
    CpuIds ids = read_ids();
    uint8_t apic[256];
    // A processor that cannot be bound keeps 0xFF. Two of them claim the same slot, which makes
    // the map fail and leads to the fallback below.
    memset(apic, 0xFF, sizeof apic);
    cpu_set_t saved;
    CPU_ZERO(&saved);
    bool restore = sched_getaffinity(0, sizeof saved, &saved) == 0;
    int scanned = online < 256 ? online : 256;
    for (int i = 0; i < scanned; ++i) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(i, &one);
        if (sched_setaffinity(0, sizeof one, &one) != 0) continue;
        sleep(0);
        apic[i] = static_cast<uint8_t>(current_apic(ids));
    }
    if (restore) sched_setaffinity(0, sizeof saved, &saved);
    uint8_t map[256];
    int shift = 0, first_count = 0;
    if (!cpu_map_from_apic(apic, scanned, logical, map, &shift, &first_count)) {
        // The ids cannot be trusted: treat every processor as its own package,
        // taking the first n of those the thread may run on.
        if (n > online) n = online;
        uint32_t mask = 0;
        // Skipped processors do not count towards n: with only 2 and 3 allowed and n = 1, the mask
        // is 4.
        for (int i = 0, taken = 0; taken < n && i < 32; ++i)
            if (!restore || CPU_ISSET(i, &saved)) {
                mask |= 1u << i;
                ++taken;
            }
        if (facts) {
            facts->packages = online;
            facts->hyperthreading = 0;
        }
        return mask;
    }
    if (facts) {
        // More processors sharing the first package than it has cores means hyper-threading: 4
        // cores and a count of 8 give 1, and 16 online then make 2 packages.
        facts->hyperthreading = cpu_cores_per_package() < first_count;
        facts->packages = first_count > 0 ? online / first_count : 1;
        if (facts->packages < 1) facts->packages = 1;
    }
    // A processor outside the set the thread was given is never handed out:
    // binding to it would undo a restriction made before the engine started.
    uint32_t mask = cpu_mask_from_map(map, shift, online, p, n);
    // Applied after the choice, so the mask may hold fewer than n processors.
    if (restore)
        for (int i = 0; i < 32; ++i)
            if (!CPU_ISSET(i, &saved)) mask &= ~(1u << i);
    return mask;
}

}  // namespace

int os_cpu_count() {
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<int>(n) : 1;
}

int cpu_cores_per_package() {
    std::call_once(g_cores_once, [] {
        CpuIds c = read_ids();
        unsigned a, b, cc, d;
        g_cores = 1;
        if (is_intel(c)) {
            if (c.max_leaf >= 4) {
                __cpuid_count(4, 0, a, b, cc, d);
                // The field holds the count less one, hence the + 1; an unknown vendor or a
                // missing leaf leaves 1.
                g_cores = static_cast<int>((a >> 26) & 0x3F) + 1;
            }
        } else if (is_amd(c)) {
            if (c.max_ext >= 0x80000008u) {
                __cpuid(0x80000008u, a, b, cc, d);
                g_cores = static_cast<int>(cc & 0xFF) + 1;
            }
        }
    });
    return g_cores;
}

int cpu_logical_per_package() {
    CpuIds c = read_ids();
    bool ht = (c.l1_edx >> 28) & 1;
    if (ht && is_amd(c) && c.max_ext >= 0x80000001u) {
        unsigned a, b, cc, d;
        __cpuid(0x80000001u, a, b, cc, d);
        if ((cc >> 1) & 1) ht = false;  // legacy multi-core flag: cores, not threads
    }
    if (ht) return static_cast<int>((c.l1_ebx >> 16) & 0xFF);
    return cpu_cores_per_package();
}

static void ensure_facts() {
    // Asking for 0 packages and 0 processors yields an empty mask; only the facts are wanted. The
    // scan must not call the functions that use this flag, or it would wait on itself.
    std::call_once(g_facts_once, [] { topology_scan(0, 0, &g_facts); });
}

int cpu_package_count() {
    ensure_facts();
    return g_facts.packages;
}

int cpu_has_hyperthreading() {
    ensure_facts();
    return g_facts.hyperthreading;
}

int cpu_per_package() { return cpu_has_hyperthreading() ? cpu_logical_per_package() : cpu_cores_per_package(); }

// Capped at the online count: 2 packages of 8 with 12 online give 12.
int cpu_count_for_packages(int packages) {
    int n = packages * cpu_per_package();
    int online = os_cpu_count();
    return n < online ? n : online;
}

// Not cached, and moves the calling thread across the processors during the scan.
uint32_t cpu_affinity_mask(int packages, int processors) { return topology_scan(packages, processors, nullptr); }

int cpu_map_from_apic(const uint8_t *apic_of_processor, int online, int logical, uint8_t map[256], int *shift,
                      int *first_package_count) {
    // Smallest shift whose range holds all logical ids: 2 gives 1, 6 gives 3. With shift 1, APIC
    // id 5 is package 2, index 1.
    int s = 0;
    while ((1 << s) < logical) ++s;
    memset(map, 0xFF, 256);
    int first_package = -1, count = 0;
    // Stops before processor 255, since that number marks an empty slot.
    for (int i = 0; i < online && i < 255; ++i) {
        unsigned apic = apic_of_processor[i];
        unsigned package = apic >> s;
        unsigned slot = ((package << s) | (apic & ((1u << s) - 1))) & 0xFF;
        // On this return the shift and count outputs are left unwritten.
        if (map[slot] != 0xFF) return 0;
        map[slot] = static_cast<uint8_t>(i);
        if (first_package < 0) first_package = static_cast<int>(package);
        if (static_cast<int>(package) == first_package) ++count;
    }
    *shift = s;
    *first_package_count = count;
    return 1;
}

uint32_t cpu_mask_from_map(const uint8_t map[256], int shift, int online, int p, int n) {
    if (p > online) p = online;
    int listed[256];
    int nlisted = 0;
    int package_limit = 256 >> shift;
    // Lists the first p packages that have a processor; package numbers may have gaps.
    for (int pkg = 0; pkg < package_limit && nlisted < p; ++pkg) {
        bool any = false;
        for (int r = 0; r < (1 << shift); ++r)
            if (map[(pkg << shift) | r] != 0xFF) any = true;
        if (any) listed[nlisted++] = pkg;
    }
    uint32_t mask = 0;
    int taken = 0;
    // The slot is the outer loop, so each listed package gives one processor before any gives a
    // second. With shift 1, processors 0 to 3 on APIC ids 0 to 3, p = 2 and n = 2, it takes 0 and
    // 2: mask 5.
    for (int r = 0; r < (1 << shift) && taken < n; ++r) {
        for (int k = 0; k < nlisted && taken < n; ++k) {
            uint8_t cpu = map[(listed[k] << shift) | r];
            if (cpu == 0xFF) continue;
            if (cpu < 32) mask |= 1u << cpu;  // the mask has 32 bits
            // A processor numbered 32 or above still uses up one of the n, though it sets no bit.
            ++taken;
        }
    }
    return mask;
}
