/*
 * Runs the agent and its tools as child processes inside a throw-away application-data folder. The
 * constructor writes a made-up machine tree and binds a datagram socket that plays the service
 * manager, which the agent's start-up notices reach. Environment() takes this process's
 * environment and points the agent's own variables at that folder; RunProgram, RunTool and
 * StartAgent all start children with it. AgentRunning and StopAgent share agent_ and stop_status_:
 * whichever first reaps the agent keeps its wait status and sets agent_ to -1. CloudSimulator
 * keeps its state inside the same folder and provisions through ProvisionWith, so the default
 * account backend applies to it too.
 */
#include "harness.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "fake_machine.h"

// The process environment, walked by Environment() to build the children's copy.
extern char** environ;

namespace orra::e2e {

using namespace std::chrono_literals;

std::string BinDir() { return ORRA_BIN_DIR; }

namespace {
// The tenant the tests enrol their devices in.
constexpr const char* kSimTenant = "tenant-demo";
// The agent's data folder inside the application-data folder.
constexpr std::string_view kDataFolder = "Kavolane/OrraIdentityAgent";
}  // namespace

AgentFixture::AgentFixture() {
  folder_ = programdata_.File(kDataFolder);
  // ORRA_SYSFS_ROOT in Environment() points at this "sys" tree, so the agent reads the made-up
  // hardware instead of this machine's.
  WriteFakeMachine(programdata_.File("sys"));

  notify_path_ = programdata_.File("notify.sock");
  notify_fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copying at most size - 1 bytes leaves the last byte zeroed by addr{}, so sun_path stays
  // terminated.
  std::strncpy(addr.sun_path, notify_path_.c_str(), sizeof(addr.sun_path) - 1);
  // A failed socket() or bind() throws, so a constructed fixture always holds a bound notify
  // socket.
  if (notify_fd_ < 0 || bind(notify_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    throw std::runtime_error("cannot bind " + notify_path_);
  }
}

AgentFixture::~AgentFixture() {
  // An agent still running at destruction is killed and reaped here, before the temporary folder
  // it uses is removed.
  if (agent_ > 0) {
    kill(agent_, SIGKILL);
    waitpid(agent_, nullptr, 0);
  }
  close(notify_fd_);
}

std::string AgentFixture::Read(const std::string& name) const { return ReadText(File(name)); }

void AgentFixture::Write(const std::string& name, const std::string& content) const {
  programdata_.Write(std::string(kDataFolder) + "/" + name, content);
}

std::vector<std::string> AgentFixture::Environment() const {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string kv = *e;
    // The variables this fixture sets are dropped first, so no child sees two values for one name.
    // ORRA_MOUNTINFO is dropped even when no mountinfo file exists, so the outer value never
    // reaches a child.
    if (kv.rfind("PROGRAMDATA=", 0) == 0 || kv.rfind("ORRA_PIPE_PATH=", 0) == 0 ||
        kv.rfind("ORRA_REGISTRY_ROOT=", 0) == 0 || kv.rfind("NOTIFY_SOCKET=", 0) == 0 ||
        kv.rfind("ORRA_SYSFS_ROOT=", 0) == 0 || kv.rfind("ORRA_MOUNTINFO=", 0) == 0 ||
        kv.rfind("ORRA_UDEV_DATA=", 0) == 0) {
      continue;
    }
    env.push_back(kv);
  }
  env.push_back("PROGRAMDATA=" + programdata());
  env.push_back("ORRA_PIPE_PATH=" + programdata() + "/agent.sock");
  env.push_back("ORRA_REGISTRY_ROOT=" + programdata() + "/etc");
  env.push_back("NOTIFY_SOCKET=" + notify_path_);
  env.push_back("ORRA_SYSFS_ROOT=" + programdata() + "/sys");
  // The made-up machine's udev database (empty unless a test fills it), and its mounts once a
  // test writes them; this machine's own are never read.
  env.push_back("ORRA_UDEV_DATA=" + programdata() + "/udev");
  if (std::filesystem::exists(programdata() + "/mountinfo")) {
    env.push_back("ORRA_MOUNTINFO=" + programdata() + "/mountinfo");
  }
  return env;
}

namespace {

// The program's output, and its errors, go to `output_file`.
pid_t Spawn(const std::string& path, const std::vector<std::string>& args,
            const std::vector<std::string>& env, const std::string& output_file,
            const std::string& input_file = "/dev/null") {
  const pid_t pid = support::Spawn(path, args, env, {.input = input_file, .output = output_file});
  // Callers never get a negative pid; a failed start becomes an exception.
  if (pid < 0) throw std::runtime_error("cannot start " + path);
  return pid;
}

}  // namespace

int AgentFixture::RunTool(const std::string& tool, const std::vector<std::string>& args,
                          std::string* output) const {
  return RunProgram(BinDir() + "/" + tool, args, {}, "", output);
}

int AgentFixture::RunProgram(const std::string& path, const std::vector<std::string>& args,
                             const std::vector<std::string>& extra_env, const std::string& input,
                             std::string* output) const {
  // The files are named after the program, so /usr/bin/getent uses getent.in and getent.out, and
  // each run overwrites the last run of the same program.
  const std::string name = std::filesystem::path(path).filename();
  const std::string out_file = programdata() + "/" + name + ".out";
  const std::string in_file = programdata() + "/" + name + ".in";
  std::ofstream(in_file, std::ios::binary) << input;
  std::vector<std::string> env = Environment();
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  const pid_t pid = Spawn(path, args, env, out_file, in_file);
  // A child still running after 60 s is killed; any end other than a normal exit is reported as
  // -1.
  const int status = support::WaitOrKill(pid, 60s);
  if (output != nullptr) *output = ReadText(out_file);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int AgentFixture::Provision(const std::vector<std::string>& args) const {
  // A tenant and a domain nobody answers for, unless the test names its own (the last one
  // given counts).
  std::vector<std::string> full = {"--tenant", kSimTenant, "--domain", "127.0.0.1:8443"};
  full.insert(full.end(), args.begin(), args.end());
  return ProvisionWith("orra-provision", full);
}

int AgentFixture::ProvisionWith(const std::string& tool,
                                const std::vector<std::string>& args) const {
  const int status = RunTool(tool, args);
  // This applies only after a successful provisioning that wrote no backend. The agent then
  // manages a simulated machine file, never this machine's accounts.
  if (status == 0 && !std::filesystem::exists(File("account_backend"))) {
    Write("account_backend", "simulated:" + programdata() + "/machine.json");
  }
  return status;
}

void AgentFixture::StartAgent(const std::vector<std::string>& extra_env) {
  // A notice left by an earlier run must not answer for this one.
  char buf[4096];
  // Drains without blocking until the queue is empty, so WaitForStartupEnded sees only this
  // start's notices.
  while (recv(notify_fd_, buf, sizeof(buf), MSG_DONTWAIT) > 0) {
  }
  std::vector<std::string> env = Environment();
  for (const std::string& added : extra_env) {
    // The name keeps its '=', so "FOO=1" replaces FOO=... but leaves FOOBAR=... in place.
    const std::string name = added.substr(0, added.find('=') + 1);
    std::erase_if(env, [&](const std::string& kv) { return kv.starts_with(name); });
    env.push_back(added);
  }
  agent_ = Spawn(BinDir() + "/orra-agent", {}, env, programdata() + "/agent.out");
}

std::chrono::milliseconds AgentFixture::StopAgent(int signal) {
  // An agent that ended by itself was reaped by AgentRunning, which kept its status.
  if (agent_ <= 0) return std::chrono::milliseconds(0);
  const auto start = std::chrono::steady_clock::now();
  kill(agent_, signal);
  // The status is kept for stop_status() before agent_ is cleared, so a later call returns at
  // once.
  stop_status_ = support::WaitOrKill(agent_, 30s);
  agent_ = -1;
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start);
}

bool AgentFixture::AgentRunning() {
  if (agent_ <= 0) return false;
  int status = 0;
  // A result of 0 means the agent is still alive. Any other result ends tracking, but only a real
  // reap of this pid records a status.
  const pid_t ended = waitpid(agent_, &status, WNOHANG);
  if (ended == 0) return true;
  if (ended == agent_) stop_status_ = status;
  agent_ = -1;
  return false;
}

bool AgentFixture::LogonSocketAccepts() const {
  const std::string path = programdata() + "/agent.sock";
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  // Only probes the socket: the connection is closed at once, whether or not it succeeded.
  const bool connected =
      fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  if (fd >= 0) close(fd);
  return connected;
}

bool AgentFixture::WaitForLog(const std::string& text, std::chrono::milliseconds limit) const {
  return Eventually([&] { return Read("log/service.log").find(text) != std::string::npos; }, limit);
}

std::optional<std::string> AgentFixture::WaitForStartupEnded(
    std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  for (auto now = std::chrono::steady_clock::now(); now < deadline;
       now = std::chrono::steady_clock::now()) {
    pollfd p{notify_fd_, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    // The extra millisecond stops poll getting a zero timeout when less than 1 ms is left.
    // Timeouts and errors simply loop until the deadline.
    if (poll(&p, 1, static_cast<int>(left.count()) + 1) <= 0) continue;
    const ssize_t n = recv(notify_fd_, buf, sizeof(buf), 0);
    if (n <= 0) continue;
    const std::string notice(buf, static_cast<size_t>(n));
    // A failed start ends start-up without READY.
    if (notice.find("READY=1") == std::string::npos &&
        notice.find("STATUS=start-up failed") == std::string::npos) {
      continue;
    }
    const size_t status = notice.find("STATUS=");
    if (status == std::string::npos) return std::string();
    // Takes the text after "STATUS=" (7 characters) up to the newline. For example,
    // "READY=1\nSTATUS=idle\n" gives "idle", and READY without any STATUS gives "". With no
    // newline, the count is too large and substr stops at the end.
    return notice.substr(status + 7, notice.find('\n', status) - status - 7);
  }
  return std::nullopt;
}

// Reads fixture.Environment() while being built, so the fixture must already be constructed;
// FirstSigninTest declares f_ before sim_ for this reason.
CloudSimulator::CloudSimulator(const AgentFixture& fixture)
    : fixture_(fixture),
      process_(BinDir() + "/orra-cloud-sim", fixture.programdata() + "/sim",
               fixture.programdata() + "/sim-state.json", fixture.Environment()) {}

int CloudSimulator::Provision(const std::vector<std::string>& extra) const {
  std::vector<std::string> args = {"provision", "--state",  state(), "--tenant",
                                   kSimTenant,  "--domain", domain()};
  args.insert(args.end(), extra.begin(), extra.end());
  return fixture_.ProvisionWith("orra-cloud-sim", args);
}

int CloudSimulator::Run(const std::vector<std::string>& args, std::string* output) const {
  std::vector<std::string> full = args;
  // --dir goes after the caller's arguments.
  full.insert(full.end(), {"--dir", dir()});
  return fixture_.RunTool("orra-cloud-sim", full, output);
}

int CloudSimulator::AddUser(const std::string& name, const std::string& id,
                            const std::vector<std::string>& extra) const {
  std::vector<std::string> args = {"user-set", "--username", name,       "--id",    id,
                                   "--state",  state(),      "--tenant", kSimTenant};
  args.insert(args.end(), extra.begin(), extra.end());
  // The licence is assigned only after user-set succeeds; otherwise the first failing status is
  // returned.
  if (int status = fixture_.RunTool("orra-cloud-sim", args); status != 0) return status;
  return fixture_.RunTool("orra-cloud-sim",
                          {"license", "--assign", id, "--state", state(), "--tenant", kSimTenant});
}

std::vector<std::string> CloudSimulator::Journal() const {
  std::vector<std::string> lines;
  // A missing journal reads as no lines, assuming ReadText returns empty text for a missing file.
  std::istringstream journal(ReadText(dir() + "/journal.jsonl"));
  for (std::string line; std::getline(journal, line);) lines.push_back(line);
  return lines;
}

}  // namespace orra::e2e
