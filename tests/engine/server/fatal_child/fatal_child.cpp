// A server run in process, for the tests: with ORV_TEST_FATAL set, a thread
// started before real_main waits for the running state and takes the fatal
// path with no request current (real_main must then skip the orderly stop
// and answer 17); with ORV_TEST_CRASH set, that thread takes a crash signal
// instead; with ORV_TEST_REPORT set, it first prints what start-up set up
// (lead-byte table, configuration catalog, running workers, crash
// information); with ORV_TEST_QUIT_MS, it arms the quitting time of the
// client links' notifier once they run. ORV_TEST_UI_KIND and ORV_TEST_VERSION replace the user
// interface kind and version number the launcher would pass. The program
// exits with real_main's status.
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "engine/server/client_links.h"
#include "engine/server/real_main.h"
#include "engine/server/server.h"
#include "engine/server/server_startup.h"
#include "engine/txn/worker_wait.h"
#include "utils/config/cfg_text.h"
#include "utils/messages/crash_info.h"
#include "utils/messages/err_assertion.h"
#include "utils/messages/lead_bytes.h"
#include "utils/unix/clock.h"

namespace {

void *fail_when_running(void *) {
    while (srv_state() != SRV_STATE_RUNNING) usleep(10000);
    if (getenv("ORV_TEST_REPORT")) {
        char text[256];
        cfg_msg_format(19118, text, sizeof text, "");
        fprintf(stderr, "report: lead-bytes=%d running=%d crash-info=%d config-text=[%s]\n",
                process_lead_bytes.built ? 1 : 0, int(wrk_running_count()), crash_info_current() ? 1 : 0, text);
    }
    if (getenv("ORV_TEST_CRASH")) raise(SIGSEGV);
    err_fatal(ERR_INDEX_FATAL_ASSERTION, "fatal error raised by the test");
    return nullptr;
}

// With ORV_TEST_QUIT_MS: once the server and its client links run, the
// quitting time is armed for a day and cancelled, then armed that many
// milliseconds ahead; the server is to stop by itself with its reason.
void *quit_when_running(void *) {
    while (srv_state() != SRV_STATE_RUNNING || !srv_links_running()) usleep(10000);
    env_notifier_set_quitting_time(24 * 60);
    env_notifier_set_quitting_time(0);
    const uint64_t at = clock_read_ms() + uint64_t(atoi(getenv("ORV_TEST_QUIT_MS")));
    env_notifier_set_quitting_clock(at);
    fprintf(stderr, "quitting time armed\n");
    return nullptr;
}

}  // namespace

int main(int argc, char **argv) {
    // The server blocks these in its own thread; a thread made before it must
    // block them too, as every server thread does.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGQUIT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    if (getenv("ORV_TEST_FATAL") || getenv("ORV_TEST_CRASH") || getenv("ORV_TEST_REPORT")) {
        pthread_t t;
        pthread_create(&t, nullptr, fail_when_running, nullptr);
        pthread_detach(t);
    }
    if (getenv("ORV_TEST_QUIT_MS")) {
        pthread_t t;
        pthread_create(&t, nullptr, quit_when_running, nullptr);
        pthread_detach(t);
    }
    const char *ui = getenv("ORV_TEST_UI_KIND");
    const char *version = getenv("ORV_TEST_VERSION");
    return srv_real_main(argc, argv, ui ? atoi(ui) : SRV_UI_CONSOLE, version ? atoi(version) : SRV_ENGINE_VERSION);
}
