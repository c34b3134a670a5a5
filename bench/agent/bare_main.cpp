// Information for the memory figures: a bare C++ program (the C++ runtime only) that says it is
// ready as the agent does and idles until stopped.

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstdlib>
#include <cstring>
#include <string>

int main() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigprocmask(SIG_BLOCK, &stop, nullptr);
  // The readiness datagram by hand: no systemd library in this one.
  if (const char* path = std::getenv("NOTIFY_SOCKET")) {
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
    const std::string ready = "READY=1";
    sendto(fd, ready.data(), ready.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  int sig = 0;
  sigwait(&stop, &sig);
  return 0;
}
