/*
 * Helpers shared by the bench programs: ending the bench on an error, printing one figure beside
 * its floor, medians and microsecond timing, paired measurement, polling a file or a rotating log
 * for text, and starting helper programs. MeasurePaired times each call with MicrosSince and
 * reduces the samples with Median. Run starts a program through Spawn and waits for it through
 * support::WaitOrKill. BinDir gives the folder those programs are started from.
 */
#include "bench_common.h"

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace orra::bench {

namespace {

// A helper program of a bench that has not ended by then is stuck, not slow.
constexpr std::chrono::minutes kProgramLimit{10};

}  // namespace

void Fail(std::string_view what) {
  std::fprintf(stderr, "bench: %.*s\n", static_cast<int>(what.size()), what.data());
  std::exit(1);
}

void Report(std::string_view name, double value, double floor, std::string_view unit) {
  // The unit width is taken once and used for both units; %.*s is needed because a string_view
  // need not end in a null.
  const int u = static_cast<int>(unit.size());
  std::printf("bench %.*s: %.2f %.*s, floor %.2f %.*s, ratio %.2f\n", static_cast<int>(name.size()),
              name.data(), value, u, unit.data(), floor, u, unit.data(), value / floor);
  // Flushed so the line reaches a pipe even if the bench later ends through Fail's exit.
  std::fflush(stdout);
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // An even count takes the upper middle: {1, 2, 3, 4} gives index 2, so 3; an empty list gives 0.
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
  // In a smoke run both become 1: one warm-up pair and one measured pair.
  turns = Repeats(turns);
  rounds = Repeats(rounds);
  for (int i = 0; i < rounds; ++i) {
    once(value);
    once(floor);
  }
  std::vector<double> values, floors;
  // With turns 20 and rounds 5 this makes 100 measured pairs after 5 warm-up pairs.
  for (int i = 0; i < turns * rounds; ++i) {
    values.push_back(once(value));
    floors.push_back(once(floor));
  }
  return {Median(values), Median(floors)};
}

bool WaitForText(const std::string& path, const std::string& text,
                 std::chrono::milliseconds limit) {
  // The file is read first at once and then after each 1 ms sleep; a zero limit returns false
  // without reading it.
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
  const pid_t pid =
      support::Spawn(program, args, support::EnvironmentWith(env), {.errors_too = false});
  // A negative pid means the start failed; Fail does not return.
  if (pid < 0) Fail("cannot start " + program);
  return pid;
}

bool Run(const std::string& program, const std::vector<std::string>& args,
         const std::vector<std::string>& env) {
  const int status = support::WaitOrKill(Spawn(program, args, env), kProgramLimit);
  // A program killed at the limit or by any signal is not WIFEXITED, so it counts as failed.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int Stop(pid_t pid) { return support::Stop(pid); }

// Resolves the /proc link to the real executable, so a symlinked bench still finds its sibling
// programs.
std::string BinDir() { return std::filesystem::canonical("/proc/self/exe").parent_path(); }

}  // namespace orra::bench
