// Version-1 UUIDs. Unique time stamps: a clock value issues its own stamp
// and up to 9999 more (stamp + counter), so one millisecond's values never
// reach the next one's; the clock sequence stays as it is while the node is
// the same and time does not go back, and moves on by one when it does.
#include "utils/unix/uuid_gen.h"

#include <pthread.h>
#include <string.h>

#include <mutex>

#include "engine/crypto/hashes.h"
#include "engine/values/datetime.h"
#include "utils/config/os_env.h"
#include "utils/unix/clock.h"

namespace {

pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;

std::once_flag g_epoch_once;
uint32_t g_epoch_minutes;  // 1582-10-15 00:00 as a minute number
int32_t g_tz_offset;

// Under g_mutex.
bool g_started = false;
uint64_t g_last_time;
uint32_t g_counter;
bool g_saved_valid = false;
uint64_t g_saved_time;
uint8_t g_saved_node[6];
uint16_t g_saved_seq = 0;
bool g_random_seeded = false;
int32_t g_random_state;

std::once_flag g_node_once;
uint8_t g_node[6];

enum : uint32_t { kPerClockValue = 10000 };

// The minimal-standard generator in its ran0 form (multiplier 16807, modulus
// 2^31 - 1, Schrage's factorisation), the state masked around each step.
double ran0(int32_t *state) {
    const int32_t ia = 16807, im = 2147483647, iq = 127773, ir = 2836, mask = 123459876;
    *state ^= mask;
    int32_t k = *state / iq;
    *state = ia * (*state - k * iq) - ir * k;
    if (*state < 0) *state += im;
    double r = (1.0 / im) * *state;
    *state ^= mask;
    return r;
}

uint16_t random_clock_sequence() {
    if (!g_random_seeded) {
        g_random_state = int32_t(clock_read_ms() & 0x7FFFFFFF);
        if (g_random_state == 123459876) g_random_state++;  // the masked state must not be 0
        g_random_seeded = true;
    }
    uint32_t v = uint32_t(ran0(&g_random_state) * 65535.0);
    return uint16_t(v > 65534 ? 65534 : v);
}

uint64_t unique_time_locked() {
    if (!g_started) {
        g_last_time = uuid_time();
        g_counter = kPerClockValue;  // exhausted: the first value waits for a new one
        g_started = true;
    }
    uint64_t now = uuid_time();
    for (;;) {
        if (now != g_last_time) {
            g_counter = 0;
            break;
        }
        if (g_counter + 1 < kPerClockValue) {
            g_counter++;
            break;
        }
        now = uuid_time();
    }
    g_last_time = now;
    return now + g_counter;
}

}  // namespace

uint64_t uuid_time() {
    std::call_once(g_epoch_once, [] {
        g_epoch_minutes = dt_minutes_from_date(10, 15, 1582);
        g_tz_offset = tz_offset_seconds();
    });
    a_timestamp local;
    clock_to_timestamp_first(clock_read_ms(), &local);
    int64_t minutes = int64_t(local.minutes) - int64_t(g_epoch_minutes);
    int64_t micros = minutes * 60000000LL + int64_t(local.micros) - int64_t(g_tz_offset) * 1000000LL;
    return uint64_t(micros) * 10u;
}

uint64_t uuid_unique_time() {
    pthread_mutex_lock(&g_mutex);
    uint64_t t = unique_time_locked();
    pthread_mutex_unlock(&g_mutex);
    return t;
}

void uuid_node(uint8_t node[6]) {
    std::call_once(g_node_once, [] {
        uint64_t t = uuid_time();
        uint8_t seed[8];
        uint32_t words[2] = {uint32_t(t), uint32_t(t >> 32)};
        for (int w = 0; w < 2; w++)
            for (int b = 0; b < 4; b++) seed[w * 4 + b] = uint8_t(words[w] >> (8 * b));
        char host[256] = "";
        os_host_name(host, sizeof host);
        Md5Context c;
        uint8_t digest[16];
        md5_init(&c);
        md5_update(&c, seed, sizeof seed);
        md5_update(&c, host, long(strlen(host)));
        md5_final(&c, digest);
        memcpy(g_node, digest, 6);
        g_node[0] |= 0x80;
    });
    memcpy(node, g_node, 6);
}

int uuid_generate(uint8_t out[16]) {
    uint8_t node[6];
    uuid_node(node);
    pthread_mutex_lock(&g_mutex);
    uint64_t t = unique_time_locked();
    if (!g_saved_valid) {
        memcpy(g_saved_node, node, 6);
        g_saved_time = 0;
        g_saved_valid = true;
    }
    if (memcmp(g_saved_node, node, 6) == 0) {
        if (t < g_saved_time) g_saved_seq = uint16_t(g_saved_seq + 1);
    } else {
        g_saved_seq = random_clock_sequence();
    }
    g_saved_time = t;
    memcpy(g_saved_node, node, 6);
    uint16_t seq = g_saved_seq;
    pthread_mutex_unlock(&g_mutex);

    uint32_t time_low = uint32_t(t);
    uint16_t time_mid = uint16_t(t >> 32);
    uint16_t time_hi = uint16_t(((t >> 48) & 0x0FFF) | 0x1000);
    out[0] = uint8_t(time_low >> 24);
    out[1] = uint8_t(time_low >> 16);
    out[2] = uint8_t(time_low >> 8);
    out[3] = uint8_t(time_low);
    out[4] = uint8_t(time_mid >> 8);
    out[5] = uint8_t(time_mid);
    out[6] = uint8_t(time_hi >> 8);
    out[7] = uint8_t(time_hi);
    out[8] = uint8_t(((seq >> 8) & 0x3F) | 0x80);
    out[9] = uint8_t(seq);
    memcpy(out + 10, node, 6);
    return 1;
}
