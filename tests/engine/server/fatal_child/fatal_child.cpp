// A server run in which a fatal error occurs once the server is running:
// a thread started before real_main waits for the running state and takes
// the fatal path with no request current. real_main must then skip the
// orderly stop and answer 17, which this program exits with.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include "engine/server/real_main.h"
#include "engine/server/server.h"
#include "engine/server/server_startup.h"
#include "utils/messages/err_assertion.h"

namespace {

void *fail_when_running(void *) {
  while (srv_state() != SRV_STATE_RUNNING) usleep(10000);
  err_fatal(ERR_INDEX_FATAL_ASSERTION, "fatal error raised by the test");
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
  pthread_t t;
  pthread_create(&t, nullptr, fail_when_running, nullptr);
  pthread_detach(t);
  return srv_real_main(argc, argv, SRV_UI_CONSOLE, SRV_ENGINE_VERSION);
}
