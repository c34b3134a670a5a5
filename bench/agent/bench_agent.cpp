// Measures the running agent: its idle resident memory and its time from exec to the end of
// start-up, each beside a trivial program linked against the same libraries (that program's
// memory also beside a bare C++ program's, for information); then, against the cloud
// simulator, its time from exec to connected and approved beside a bare client making the same
// signed dial and start-up round trips (and, separately, beside that client plus the opening of
// an existing keyed database), and its resident memory once connected and synced with 10,000
// directory users beside the library floor. Runs alternate; medians are kept.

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

#include "base/testing/temp_folder.h"
#include "bench_common.h"
#include "online_agent.h"
#include "smoke.h"

namespace {

using orra::bench::Clock;
using orra::bench::Median;
using orra::bench::Spawn;
using orra::bench::WaitForLogText;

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
  for (const std::string& file : {log, log + "_1"}) std::filesystem::remove(file);
  const std::string notify = programdata + "/notify.sock";
  NotifySocket socket(notify);
  setenv("NOTIFY_SOCKET", notify.c_str(), 1);
  setenv("PROGRAMDATA", programdata.c_str(), 1);
  setenv("ORRA_PIPE_PATH", (programdata + "/agent.sock").c_str(), 1);
  const auto start = Clock::now();
  const pid_t pid = Spawn(bin + "/orra-agent", {});
  if (!WaitForLogText(log, "Websocket connected (approved)")) {
    std::fprintf(stderr, "the agent did not connect\n");
    kill(pid, SIGKILL);
    std::exit(1);
  }
  Connected c;
  c.connect_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  // The start's sync: its answer handled, then a while idle.
  if (!WaitForLogText(log, "Handle message 'user' done", std::chrono::minutes(5))) {
    std::fprintf(stderr, "the agent did not finish its sync\n");
    kill(pid, SIGKILL);
    std::exit(1);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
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
  const orra::base::testing::TempFolder folder("orra-bench-agent");
  const std::string& work = folder.path();
  const int kRuns = orra::bench::Repeats(7);
  constexpr int kDirectoryUsers = 10000;
  // Measured on a folder that has started once: the databases exist and the install status
  // has advanced, as on every start but the first.
  Provision(work + "/agent", bin);
  Measure(bin + "/orra-agent", work + "/agent");
  std::vector<double> agent_ms, agent_rss, floor_ms, floor_rss, bare_rss;
  for (int i = 0; i < kRuns; ++i) {
    const Sample f = Measure(bin + "/agent_floor", work + "/floor");
    const Sample a = Measure(bin + "/orra-agent", work + "/agent");
    bare_rss.push_back(Measure(bin + "/bare_floor", work + "/bare").rss_kib);
    floor_ms.push_back(f.startup_ms);
    floor_rss.push_back(f.rss_kib);
    agent_ms.push_back(a.startup_ms);
    agent_rss.push_back(a.rss_kib);
  }

  std::vector<double> connect_ms, connect_floor_ms, keyed_floor_ms, connected_rss,
      connected_floor_rss;
  {
    const orra::bench::ConnectedDevice device(work);
    const std::string connected = device.programdata();
    // The directory holds 10,000 users, each with a local account: every start syncs them all.
    device.AddDirectoryUsers(kDirectoryUsers);
    MeasureConnected(bin, connected);  // the first start: databases, device binding, the rows
    const std::string keyed = connected + "/keyed.db";
    if (!orra::bench::Run(bin + "/agent_connect_floor", {"--keyed-create", keyed})) {
      orra::bench::Fail("agent_connect_floor --keyed-create failed");
    }
    for (int i = 0; i < kRuns; ++i) {
      connect_floor_ms.push_back(MeasureConnectFloor(bin, connected));
      keyed_floor_ms.push_back(MeasureConnectFloor(bin, connected, {"--keyed-open", keyed}));
      connected_floor_rss.push_back(Measure(bin + "/agent_floor", work + "/floor").rss_kib);
      const Connected c = MeasureConnected(bin, connected);
      connect_ms.push_back(c.connect_ms);
      connected_rss.push_back(c.rss_kib);
    }
  }
  const double am = Median(agent_ms), fm = Median(floor_ms);
  const double ar = Median(agent_rss), fr = Median(floor_rss);
  std::printf("bench agent-idle-rss: %.0f KiB, floor %.0f KiB, ratio %.2f (median of %d)\n", ar, fr,
              ar / fr, kRuns);
  // Information: the library floor beside a bare C++ program, what the libraries alone cost.
  const double br = Median(bare_rss);
  std::printf("bench agent-library-rss: %.0f KiB, floor %.0f KiB, ratio %.2f (median of %d)\n", fr,
              br, fr / br, kRuns);
  std::printf(
      "bench agent-startup: %.1f ms, floor %.1f ms, ratio %.2f (%.1f ms above the floor, median "
      "of %d)\n",
      am, fm, am / fm, am - fm, kRuns);
  const double cm = Median(connect_ms), cf = Median(connect_floor_ms);
  std::printf(
      "bench agent-connect: %.1f ms, floor %.1f ms, ratio %.2f (%.1f ms above the floor, median "
      "of %d)\n",
      cm, cf, cm / cf, cm - cf, kRuns);
  // The agent opens its existing verifier database keyed with the key the first answer brings:
  // the engine's key derivation and a first read cannot start earlier and cost the same in any
  // client, so they are shown as a floor of their own.
  const double kf = Median(keyed_floor_ms);
  std::printf(
      "bench agent-connect-keyed: %.1f ms, floor %.1f ms, ratio %.2f (%.1f ms above the floor, "
      "median of %d)\n",
      cm, kf, cm / kf, cm - kf, kRuns);
  // Connected, synced with the directory's users, beside the library floor measured between.
  const double cr = Median(connected_rss), cfr = Median(connected_floor_rss);
  std::printf(
      "bench agent-connected-rss: %.0f KiB, floor %.0f KiB, ratio %.2f (%d users, median "
      "of %d)\n",
      cr, cfr, cr / cfr, kDirectoryUsers, kRuns);
  return 0;
}
