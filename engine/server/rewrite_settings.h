// Process-wide settings the statement rewrite reads: the KJ mode (the server
// runs as the front end of the KJ analytic store) and the server-wide switch
// that turns the quantified-subquery rewrite off. Both are written by the
// start-up before the workers run and only read afterwards; the reads are
// relaxed atomics, so a test may flip them between statements.
#pragma once

#include <stddef.h>

void srv_set_kj_mode(bool on);
bool srv_kj_mode();

// True when no statement of this server has its ANY and ALL comparisons
// turned into EXISTS tests.
void srv_set_quantified_rewrite_off(bool off);
bool srv_quantified_rewrite_off();

// A chain of name cells (the parts of a dotted name).
struct srv_NameCell {
    srv_NameCell *next;
    const char *text;
};

// Writes the texts of the chain into dest, separated by `separator`, and
// stops before dest would overflow: a part that does not fit whole (with
// its separator) is left out with everything after it. Always NUL-terminates
// a dest of size >= 1; answers the length written (0 for size 0).
size_t name_list_join(const srv_NameCell *names, char *dest, size_t size, char separator);
