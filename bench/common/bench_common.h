#pragma once

// Small pieces every bench program needs: the report line, statistics, child processes.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "smoke.h"
#include "support/programs.h"

namespace orra::bench {

using Clock = std::chrono::steady_clock;

// Prints `what` on standard error and ends the bench with status 1.
[[noreturn]] void Fail(std::string_view what);

// One figure beside its floor: "bench NAME: VALUE UNIT, floor FLOOR UNIT, ratio R".
void Report(std::string_view name, double value, double floor, std::string_view unit);

double Median(std::vector<double> values);
double MicrosSince(Clock::time_point start);

// Microseconds per call of a figure and of its floor.
struct Paired {
  double value = 0;
  double floor = 0;
};
// Warms both up with `rounds` calls each, then alternates single calls of each, turns * rounds
// times, and keeps the median call of each: a call that other work on a shared machine slowed
// moves neither figure, and a slow phase of the machine falls on both alike. A smoke run makes
// one call of each.
Paired MeasurePaired(int turns, int rounds, const std::function<void()>& value,
                     const std::function<void()>& floor);

using support::ReadText;
// Polls every millisecond, the resolution of the figures timed by it; false when `text` did not
// appear in the file within `limit`.
bool WaitForText(const std::string& path, const std::string& text,
                 std::chrono::milliseconds limit = std::chrono::seconds(30));

// WaitForText over a rotating log: the text may already have moved on into "<path>_1".
bool WaitForLogText(const std::string& path, const std::string& text,
                    std::chrono::milliseconds limit = std::chrono::seconds(30));

// Starts `program` with this process's environment plus `env` ("NAME=value", replacing a
// variable of the same name); its standard output goes to /dev/null.
pid_t Spawn(const std::string& program, const std::vector<std::string>& args,
            const std::vector<std::string>& env = {});
// Runs `program` to its end as Spawn would (killed past ten minutes); true when it exited with
// status 0.
bool Run(const std::string& program, const std::vector<std::string>& args,
         const std::vector<std::string>& env = {});
// SIGTERM, then waits for the process (killed past 30 s); returns the wait status.
int Stop(pid_t pid);

// The folder of the running bench program, where the other programs of the build are too.
std::string BinDir();

}  // namespace orra::bench
