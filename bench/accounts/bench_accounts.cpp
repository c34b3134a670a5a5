// Listing 1,000 local accounts with each one's privilege and enabled state on the Linux backend
// (List, then GetPrivilege and GetEnabled per account, starting from a backend that has read
// nothing yet), against the floor of reading the same passwd, group and shadow files once with
// read(2) into a kept buffer, splitting them and indexing their records by name. A process per
// read would be far above the floor; the backend parses the files.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "accounts/user_platform.h"
#include "base/testing/temp_folder.h"
#include "bench_common.h"
#include "platform/account_api.h"
#include "smoke.h"

namespace {

using Clock = std::chrono::steady_clock;
using orra::bench::Median;
constexpr int kAccounts = 1000;
const int kRounds =
    orra::bench::Repeats(201);  // alternating rounds of each; the median of each is kept

void writeEtc(const std::string& etc) {
  std::filesystem::create_directories(etc);
  std::ofstream passwd(etc + "/passwd"), group(etc + "/group"), shadow(etc + "/shadow");
  passwd << "root:x:0:0:root:/root:/bin/bash\n";
  shadow << "root:*:20000:0:99999:7:::\n";
  group << "root:x:0:\n";
  std::string sudo = "sudo:x:27:";
  std::string users = "users:x:100:";
  for (int i = 0; i < kAccounts; ++i) {
    const std::string name = "user" + std::to_string(i);
    const int id = 1000 + i;
    passwd << name << ":x:" << id << ":" << id << ":User " << i << ",,,:/home/" << name
           << ":/bin/bash\n";
    shadow << name << ":$y$j9T$salt$hash:20000:0:99999:7::" << (i % 3 == 0 ? "1" : "") << ":\n";
    group << name << ":x:" << id << ":\n";
    (i % 10 == 0 ? sudo : users) += (i < 10 ? "" : ",") + name;
  }
  group << sudo << "\n" << users << "\n";
  std::ofstream(etc + "/login.defs") << "UID_MIN 1000\nUID_MAX 60000\n";
}

// The whole file by read(2) into `buffer`, sized once and grown only when a file needs it.
std::string_view readFile(const std::string& path, std::vector<char>& buffer) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  size_t got = 0;
  for (ssize_t n; (n = ::read(fd, buffer.data() + got, buffer.size() - got)) > 0;) {
    got += size_t(n);
    if (got == buffer.size()) buffer.resize(buffer.size() * 2);
  }
  ::close(fd);
  return std::string_view(buffer.data(), got);
}

// The floor: each file read once, split into records and fields, and its records indexed by
// name, as any lookup by account name needs.
size_t parseOnce(const std::string& etc, std::vector<char>& buffer) {
  size_t fields = 0;
  std::vector<std::string_view> record;
  std::unordered_map<std::string_view, std::string_view> byName;
  for (const char* file : {"passwd", "group", "shadow"}) {
    byName.clear();
    std::string_view rest = readFile(etc + "/" + file, buffer);
    while (!rest.empty()) {
      const size_t end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      record.clear();
      size_t start = 0;
      for (size_t colon; (colon = line.find(':', start)) != std::string_view::npos;
           start = colon + 1) {
        record.push_back(line.substr(start, colon - start));
      }
      record.push_back(line.substr(start));
      byName.emplace(record.front(), line);
      fields += record.size();
    }
    fields += byName.size();
  }
  return fields;
}

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main() {
  // On disk, like the account files the figures read.
  const orra::base::testing::TempFolder folder("bench-accounts", "/var/tmp");
  const std::string& root = folder.path();
  writeEtc(root + "/etc");

  std::vector<double> floors, values;
  size_t sink = 0;
  std::vector<char> buffer(1 << 20);
  for (int round = 0; round < kRounds; ++round) {
    auto start = Clock::now();
    sink += parseOnce(root + "/etc", buffer);
    floors.push_back(millis(Clock::now() - start));

    start = Clock::now();
    auto backend = orra::platform::OpenAccountBackend("linux:" + root);
    if (!backend) {
      std::fprintf(stderr, "bench accounts: %s\n", backend.error().Text().c_str());
      return 1;
    }
    orra::accounts::UserPlatform accounts(**backend);
    auto names = accounts.List();
    if (!names || names->size() != kAccounts) {
      std::fprintf(stderr, "bench accounts: listing failed\n");
      return 1;
    }
    for (const std::string& name : *names) {
      auto privilege = accounts.GetPrivilege(name);
      auto enabled = accounts.GetEnabled(name);
      if (!privilege || !enabled) {
        std::fprintf(stderr, "bench accounts: reading %s failed\n", name.c_str());
        return 1;
      }
      sink += privilege->size() + *enabled;
    }
    values.push_back(millis(Clock::now() - start));
  }
  const double value = Median(values), floor = Median(floors);
  std::printf("bench accounts-list-1000: %.2f ms, floor %.2f ms, ratio %.2f (median of %d)\n",
              value, floor, value / floor, kRounds);
  return sink == 0;
}
