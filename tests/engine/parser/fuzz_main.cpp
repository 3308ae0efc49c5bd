// The long fuzz run of the lexer: parser_fuzz [inputs [seed]], by default
// 1,000,000 inputs. Prints the count of texts that broke the progress rule
// and the heap bytes left behind; exits 1 when either is not 0.
#include <stdio.h>
#include <stdlib.h>

#include "engine/store/heap.h"
#include "tests/engine/parser/lexer_fuzz.h"

int main(int argc, char **argv) {
    long inputs = argc > 1 ? atol(argv[1]) : 1000000;
    uint64_t seed = argc > 2 ? strtoull(argv[2], nullptr, 10) : 20261215;
    fuzz_lexer(seed + 1, 10);  // the first heaps set up the shared state
    uint32_t before = heap_counters().main_heap_bytes;
    int failures = fuzz_lexer(seed, inputs);
    uint32_t after = heap_counters().main_heap_bytes;
    printf("inputs %ld seed %llu failures %d main heap bytes left %d\n", inputs, (unsigned long long)seed, failures,
           int(after - before));
    return failures == 0 && after == before ? 0 : 1;
}
