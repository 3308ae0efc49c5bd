// Processor facts for the task system and the optimizer: online processors,
// cores and logical processors per package, hyper-threading, and the 32-bit
// affinity mask that spreads a number of processors over the packages (the
// first logical processor of each package before any second one).
// The live scan binds the calling thread to each processor in turn to read
// its APIC id and restores the thread's affinity afterwards.
#pragma once
#include <stdint.h>

int os_cpu_count();
int cpu_cores_per_package();
int cpu_logical_per_package();
int cpu_package_count();
int cpu_has_hyperthreading();
int cpu_per_package();
int cpu_count_for_packages(int packages);
uint32_t cpu_affinity_mask(int packages, int processors);

// The choice of processors from a processor map, separated from the live
// scan so it can be checked against known machines.
//   map[(package << shift) | slot] = processor number, or 255 for none;
//   map has 256 entries; packages_wanted and processors_wanted as asked.
uint32_t cpu_mask_from_map(const uint8_t map[256], int shift, int online, int packages_wanted, int processors_wanted);

// The map of a machine described by the APIC id of each processor i; gives
// the shift (bits of the logical index), the processors sharing the first
// processor's package; returns 0 when two processors claim one slot (an
// emulator that reports one APIC id everywhere), 1 otherwise.
int cpu_map_from_apic(const uint8_t *apic_of_processor, int online, int logical_per_package, uint8_t map[256],
                      int *shift, int *first_package_count);
