// Waiting in tests for something that must happen: polls a condition every
// millisecond for up to 60 s, so a slow, loaded machine still passes. Used
// only to wait for an outcome, never to assert that something did not
// happen within a time.
#pragma once

#include <unistd.h>

namespace tasks_test {

template <class F>
bool eventually(F done) {
    for (int i = 0; i < 60000; ++i) {
        if (done()) return true;
        usleep(1000);
    }
    return done();
}

}  // namespace tasks_test
