// getMd5 of a 100 MB file, the file warm in the page cache, against the floor of the same digest
// computed in-process over the bytes already in memory plus one read(2) pass of the same warm
// file: no figure can hash a file faster than it can be read and hashed. Rounds alternate; the
// median of each is kept.

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_common.h"
#include "smoke.h"
#include "update/update.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kSize = 100u << 20;
const int kRounds = orra::bench::Repeats(5);

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// One pass over the file in 1 MiB reads; seconds.
double ReadPass(const std::string& path, std::string& buffer) {
  const auto start = Clock::now();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) orra::bench::Fail("open " + path);
  size_t total = 0;
  for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;) total += size_t(n);
  ::close(fd);
  if (total != kSize) orra::bench::Fail("short read of " + path);
  return SecondsSince(start);
}

// MD5 of `bytes` through EVP; seconds.
double DigestInMemory(const std::string& bytes) {
  const auto start = Clock::now();
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_md5(), nullptr) != 1) {
    orra::bench::Fail("EVP_Digest");
  }
  return SecondsSince(start);
}

}  // namespace

int main() {
  const std::string path =
      (std::filesystem::temp_directory_path() / ("bench_update_" + std::to_string(::getpid())))
          .string();
  std::string content(kSize, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 131 + 7);
  std::ofstream(path, std::ios::binary) << content;
  std::string buffer(1 << 20, '\0');
  std::vector<double> values, floors;
  for (int round = 0; round < kRounds; ++round) {
    const auto start = Clock::now();
    auto md5 = orra::update::getMd5(path);
    values.push_back(SecondsSince(start));
    if (!md5) orra::bench::Fail(md5.error().Text());
    floors.push_back(DigestInMemory(content) + ReadPass(path, buffer));
  }
  std::filesystem::remove(path);
  const double value = orra::bench::Median(values) * 1e3;
  const double floor = orra::bench::Median(floors) * 1e3;
  std::printf("bench update-md5-100mb: %.1f ms, floor %.1f ms, ratio %.2f (median of %d)\n", value,
              floor, value / floor, kRounds);
  return 0;
}
