// Listing 1,000 local accounts with each one's privilege and enabled state on the Linux backend
// (List, then GetPrivilege and GetEnabled per account, starting from a backend that has read
// nothing yet), against the floor of reading and parsing the same passwd, group and shadow
// files once. A process per read would be far above the floor; the backend parses the files.

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "accounts/user_platform.h"
#include "platform/linux/account_linux.h"
#include "smoke.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kAccounts = 1000;
const int kRounds =
    orra::bench::Repeats(200);  // the fastest of many: a loaded machine slows single rounds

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

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The floor: each file read once and split into records and fields.
size_t parseOnce(const std::string& etc) {
  size_t fields = 0;
  for (const char* file : {"passwd", "group", "shadow"}) {
    const std::string text = readFile(etc + "/" + file);
    std::vector<std::string_view> record;
    std::string_view rest = text;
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
      fields += record.size();
    }
  }
  return fields;
}

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main() {
  char tmpl[] = "/var/tmp/bench-accounts-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::string root = tmpl;
  writeEtc(root + "/etc");

  double floor = 1e9;
  double value = 1e9;
  size_t sink = 0;
  for (int round = 0; round < kRounds; ++round) {
    auto start = Clock::now();
    sink += parseOnce(root + "/etc");
    floor = std::min(floor, millis(Clock::now() - start));

    start = Clock::now();
    orra::platform::LinuxAccounts backend(orra::platform::LinuxAccountsOptions{root});
    orra::accounts::UserPlatform accounts(backend);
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
    value = std::min(value, millis(Clock::now() - start));
  }
  std::filesystem::remove_all(root);
  std::printf("bench accounts-list-1000: %.2f ms, floor %.2f ms, ratio %.1f\n", value, floor,
              value / floor);
  return sink == 0;
}
