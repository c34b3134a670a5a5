// getMd5 of a 100 MB file against `openssl md5` of the same file, best of three each, the file
// warm in the page cache for both.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "smoke.h"
#include "update/update.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kSize = 100u << 20;

}  // namespace

int main() {
  const std::string path =
      (std::filesystem::temp_directory_path() / ("bench_update_" + std::to_string(::getpid())))
          .string();
  {
    std::ofstream out(path, std::ios::binary);
    std::string block(1 << 20, '\0');
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
    for (size_t done = 0; done < kSize; done += block.size()) out << block;
  }
  const std::string command = "openssl md5 '" + path + "' > /dev/null";
  double value = 1e9, floor = 1e9;
  std::string digest;
  for (int round = 0; round < orra::bench::Repeats(3); ++round) {
    auto start = Clock::now();
    auto md5 = orra::update::getMd5(path);
    value = std::min(value, std::chrono::duration<double>(Clock::now() - start).count());
    if (!md5) {
      std::fprintf(stderr, "bench update: %s\n", md5.error().Text().c_str());
      return 1;
    }
    start = Clock::now();
    if (std::system(command.c_str()) != 0) {
      std::fprintf(stderr, "bench update: openssl md5 failed\n");
      return 1;
    }
    floor = std::min(floor, std::chrono::duration<double>(Clock::now() - start).count());
  }
  std::filesystem::remove(path);
  std::printf("bench update-md5-100mb: %.1f ms, floor %.1f ms, ratio %.2f\n", value * 1e3,
              floor * 1e3, value / floor);
  return 0;
}
