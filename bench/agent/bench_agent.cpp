// Measures the running agent: its idle resident memory and its time from exec to the end of
// start-up, each beside a trivial program linked against the same libraries; then, against the
// cloud simulator, its time from exec to connected and approved beside a bare client making the
// same signed dial and start-up round trips, and its resident memory once connected and synced.

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.h"
#include "online_agent.h"

namespace {

using orra::bench::Clock;
using orra::bench::Median;
using orra::bench::Spawn;
using orra::bench::WaitForText;

struct Sample {
  double startup_ms = 0;
  double rss_kib = 0;
};

// Listens as systemd's notify socket would.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    unlink(path.c_str());
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      std::perror("bind notify socket");
      std::exit(1);
    }
    timeval tv{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~NotifySocket() {
    close(fd_);
    unlink(path_.c_str());
  }
  // Waits for a message that contains READY=1.
  bool WaitReady() {
    char buf[4096];
    while (true) {
      const ssize_t n = recv(fd_, buf, sizeof buf - 1, 0);
      if (n < 0) return false;
      buf[n] = '\0';
      if (std::string(buf).find("READY=1") != std::string::npos) return true;
    }
  }

 private:
  std::string path_;
  int fd_;
};

double RssKib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6);
  }
  return 0;
}

void Provision(const std::string& programdata, const std::string& bin) {
  std::filesystem::remove_all(programdata);
  std::filesystem::create_directories(programdata);
  if (!orra::bench::Run(bin + "/orra-provision",
                        {"--tenant", "tenant-demo", "--domain", "127.0.0.1:8443"},
                        {"PROGRAMDATA=" + programdata})) {
    orra::bench::Fail("orra-provision failed");
  }
}

Sample Measure(const std::string& program, const std::string& programdata) {
  std::filesystem::create_directories(programdata);
  const std::string notify = programdata + "/notify.sock";
  NotifySocket socket(notify);
  setenv("NOTIFY_SOCKET", notify.c_str(), 1);
  setenv("PROGRAMDATA", programdata.c_str(), 1);
  setenv("ORRA_PIPE_PATH", (programdata + "/agent.sock").c_str(), 1);
  const auto start = Clock::now();
  const pid_t pid = Spawn(program, {});
  Sample s;
  if (!socket.WaitReady()) {
    std::fprintf(stderr, "%s never became ready\n", program.c_str());
    kill(pid, SIGKILL);
    std::exit(1);
  }
  s.startup_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // idle
  s.rss_kib = RssKib(pid);
  orra::bench::Stop(pid);
  return s;
}

struct Connected {
  double connect_ms = 0;
  double rss_kib = 0;
};

Connected MeasureConnected(const std::string& bin, const std::string& programdata) {
  const std::string log = programdata + "/Kavolane/OrraIdentityAgent/log/service.log";
  std::filesystem::remove(log);
  const std::string notify = programdata + "/notify.sock";
  NotifySocket socket(notify);
  setenv("NOTIFY_SOCKET", notify.c_str(), 1);
  setenv("PROGRAMDATA", programdata.c_str(), 1);
  setenv("ORRA_PIPE_PATH", (programdata + "/agent.sock").c_str(), 1);
  const auto start = Clock::now();
  const pid_t pid = Spawn(bin + "/orra-agent", {});
  if (!WaitForText(log, "Websocket connected (approved)")) {
    std::fprintf(stderr, "the agent did not connect\n");
    kill(pid, SIGKILL);
    std::exit(1);
  }
  Connected c;
  c.connect_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the first sync, then idle
  c.rss_kib = RssKib(pid);
  orra::bench::Stop(pid);
  return c;
}

double MeasureConnectFloor(const std::string& bin, const std::string& programdata,
                           const std::vector<std::string>& args = {}) {
  setenv("PROGRAMDATA", programdata.c_str(), 1);
  const auto start = Clock::now();
  if (!orra::bench::Run(bin + "/agent_connect_floor", args)) {
    orra::bench::Fail("agent_connect_floor failed");
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main() {
  const std::string bin = orra::bench::BinDir();
  const std::string work = std::filesystem::temp_directory_path() / "orra-bench-agent";
  constexpr int kRuns = 7;
  // Measured on a folder that has started once: the databases exist and the install status
  // has advanced, as on every start but the first.
  Provision(work + "/agent", bin);
  Measure(bin + "/orra-agent", work + "/agent");
  std::vector<double> agent_ms, agent_rss, floor_ms, floor_rss;
  for (int i = 0; i < kRuns; ++i) {
    const Sample f = Measure(bin + "/agent_floor", work + "/floor");
    const Sample a = Measure(bin + "/orra-agent", work + "/agent");
    floor_ms.push_back(f.startup_ms);
    floor_rss.push_back(f.rss_kib);
    agent_ms.push_back(a.startup_ms);
    agent_rss.push_back(a.rss_kib);
  }

  std::vector<double> connect_ms, connect_floor_ms, keyed_floor_ms, connected_rss;
  {
    const orra::bench::ConnectedDevice device(work);
    const std::string connected = device.programdata();
    MeasureConnected(bin, connected);  // the first start: databases, device binding
    for (int i = 0; i < kRuns; ++i) {
      connect_floor_ms.push_back(MeasureConnectFloor(bin, connected));
      keyed_floor_ms.push_back(
          MeasureConnectFloor(bin, connected, {"--keyed-open", connected + "/keyed.db"}));
      const Connected c = MeasureConnected(bin, connected);
      connect_ms.push_back(c.connect_ms);
      connected_rss.push_back(c.rss_kib);
    }
  }
  std::filesystem::remove_all(work);
  const double am = Median(agent_ms), fm = Median(floor_ms);
  const double ar = Median(agent_rss), fr = Median(floor_rss);
  std::printf("bench agent-idle-rss: %.0f KiB, floor %.0f KiB, ratio %.2f\n", ar, fr, ar / fr);
  std::printf("bench agent-startup: %.1f ms, floor %.1f ms, ratio %.2f (%.1f ms above the floor)\n",
              am, fm, am / fm, am - fm);
  const double cm = Median(connect_ms), cf = Median(connect_floor_ms);
  const double cr = Median(connected_rss);
  std::printf("bench agent-connect: %.1f ms, floor %.1f ms, ratio %.2f (%.1f ms above the floor)\n",
              cm, cf, cm / cf, cm - cf);
  // The verifier database's key derivation (SQLCipher's, on the key that the first answer
  // brings) cannot start earlier and is the same in any client: shown as a floor of its own.
  const double kf = Median(keyed_floor_ms);
  std::printf(
      "bench agent-connect: floor with one keyed database open %.1f ms, ratio %.2f (%.1f ms above "
      "it)\n",
      kf, cm / kf, cm - kf);
  // Connected beside idle: what the connection, the first sync and the keyed database add.
  std::printf("bench agent-connected-rss: %.0f KiB, floor %.0f KiB, ratio %.2f\n", cr, ar, cr / ar);
  return 0;
}
