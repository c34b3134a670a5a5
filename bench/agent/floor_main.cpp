// The floor for the agent's figures: a trivial program linked against the same libraries that
// says it is ready the same way and then idles until stopped.

#include <signal.h>
#include <systemd/sd-daemon.h>

#include "agent/service.h"

int main() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigprocmask(SIG_BLOCK, &stop, nullptr);
  // Touch the agent's libraries so that the linker keeps them, as it does for the agent.
  auto (*volatile keep)() = &orra::agent::LoadServiceConfig;
  (void)keep;
  sd_notify(0, "READY=1\nSTATUS=start-up done");
  int sig = 0;
  sigwait(&stop, &sig);
  return 0;
}
