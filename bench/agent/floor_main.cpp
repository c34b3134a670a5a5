// The floor for the agent's figures: a trivial program that loads the agent's shared libraries,
// says it is ready the same way and then idles until stopped.

#include <signal.h>
#include <systemd/sd-daemon.h>

int main() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigprocmask(SIG_BLOCK, &stop, nullptr);
  sd_notify(0, "READY=1\nSTATUS=start-up done");
  int sig = 0;
  sigwait(&stop, &sig);
  return 0;
}
