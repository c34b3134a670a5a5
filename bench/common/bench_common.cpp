#include "bench_common.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

extern char** environ;

namespace orra::bench {

void Fail(std::string_view what) {
  std::fprintf(stderr, "bench: %.*s\n", static_cast<int>(what.size()), what.data());
  std::exit(1);
}

void Report(std::string_view name, double value, double floor, std::string_view unit) {
  const int u = static_cast<int>(unit.size());
  std::printf("bench %.*s: %.2f %.*s, floor %.2f %.*s, ratio %.2f\n", static_cast<int>(name.size()),
              name.data(), value, u, unit.data(), floor, u, unit.data(), value / floor);
  std::fflush(stdout);
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double MicrosSince(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

Paired MeasurePaired(int turns, int rounds, const std::function<void()>& value,
                     const std::function<void()>& floor) {
  const auto once = [](const std::function<void()>& work) {
    const auto start = Clock::now();
    work();
    return MicrosSince(start);
  };
  turns = Repeats(turns);
  rounds = Repeats(rounds);
  for (int i = 0; i < rounds; ++i) {
    once(value);
    once(floor);
  }
  std::vector<double> values, floors;
  for (int i = 0; i < turns * rounds; ++i) {
    values.push_back(once(value));
    floors.push_back(once(floor));
  }
  return {Median(values), Median(floors)};
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool WaitForText(const std::string& path, const std::string& text,
                 std::chrono::milliseconds limit) {
  for (const auto end = Clock::now() + limit; Clock::now() < end;
       std::this_thread::sleep_for(std::chrono::milliseconds(1))) {
    if (ReadText(path).find(text) != std::string::npos) return true;
  }
  return false;
}

bool WaitForLogText(const std::string& path, const std::string& text,
                    std::chrono::milliseconds limit) {
  for (const auto end = Clock::now() + limit; Clock::now() < end;
       std::this_thread::sleep_for(std::chrono::milliseconds(1))) {
    for (const std::string& file : {path, path + "_1"}) {
      if (ReadText(file).find(text) != std::string::npos) return true;
    }
  }
  return false;
}

pid_t Spawn(const std::string& program, const std::vector<std::string>& args,
            const std::vector<std::string>& env) {
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> names;
  for (const auto& e : env) names.push_back(e.substr(0, e.find('=') + 1));
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view kv = *e;
    if (std::ranges::none_of(names, [&](const std::string& n) { return kv.starts_with(n); })) {
      envp.push_back(*e);
    }
  }
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) Fail("cannot start " + program);
  return pid;
}

bool Run(const std::string& program, const std::vector<std::string>& args,
         const std::vector<std::string>& env) {
  int status = 0;
  waitpid(Spawn(program, args, env), &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int Stop(pid_t pid) {
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

std::string BinDir() { return std::filesystem::canonical("/proc/self/exe").parent_path(); }

}  // namespace orra::bench
