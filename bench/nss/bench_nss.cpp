// getpwnam through libnss_orra.so.2 (the test build, pointed at a snapshot of 1,000 directory
// users in a throw-away folder), each beside glibc's own files module answering the same kind of
// lookup from this machine's /etc/passwd (read only), in the same run:
//   nss-getpwnam-hit   the last user of the snapshot, beside the last account of /etc/passwd
//   nss-getpwnam-miss  a name the snapshot lacks; the module never waits on anything but the file

#include <dlfcn.h>
#include <nss.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/testing/temp_folder.h"
#include "bench_common.h"
#include "nss/directory_snapshot.h"

namespace {

using namespace orra;
using GetPwNam = nss_status (*)(const char*, passwd*, char*, size_t, int*);

constexpr int kUsers = 1000;
constexpr int kTurns = 15;
constexpr int kRounds = 200;

GetPwNam Lookup(void* module, const char* symbol) {
  auto* fn = reinterpret_cast<GetPwNam>(dlsym(module, symbol));
  if (fn == nullptr) bench::Fail(std::string("no ") + symbol);
  return fn;
}

void* Open(const char* path) {
  void* module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) bench::Fail(dlerror());
  return module;
}

// One lookup that must end as `want`.
void Call(GetPwNam fn, const char* name, nss_status want) {
  passwd pw{};
  char buffer[1024];
  int err = 0;
  if (fn(name, &pw, buffer, sizeof buffer, &err) != want)
    bench::Fail(std::string("lookup ") + name);
}

}  // namespace

int main() {
  const orra::base::testing::TempFolder folder("bench-nss");
  const std::string& dir = folder.path();
  std::vector<nss::SnapshotEntry> entries;
  for (int i = 0; i < kUsers; ++i) {
    const std::string name = "user" + std::to_string(i);
    entries.push_back({name, uint32_t(70000 + i), uint32_t(70000 + i), "Directory User",
                       "/home/" + name, "/bin/bash"});
  }
  const std::string snapshot = dir + "/directory-users";
  std::ofstream(snapshot) << nss::EncodeSnapshot(entries);

  void* orra = Open(ORRA_NSS_TESTING_MODULE);
  reinterpret_cast<void (*)(const char*, uid_t)>(dlsym(orra, "orra_nss_use_snapshot_for_testing"))(
      snapshot.c_str(), geteuid());
  void* files = Open("libnss_files.so.2");
  const GetPwNam orraGetPwNam = Lookup(orra, "_nss_orra_getpwnam_r");
  const GetPwNam filesGetPwNam = Lookup(files, "_nss_files_getpwnam_r");
  const std::string last = entries.back().name;
  // The last account of /etc/passwd: the files module reads to it, as the module does here.
  std::string lastLocal;
  std::ifstream passwd("/etc/passwd");
  for (std::string line; std::getline(passwd, line);) {
    if (auto at = line.find(':'); at != std::string::npos) lastLocal = line.substr(0, at);
  }

  const bench::Paired hit = bench::MeasurePaired(
      kTurns, kRounds, [&] { Call(orraGetPwNam, last.c_str(), NSS_STATUS_SUCCESS); },
      [&] { Call(filesGetPwNam, lastLocal.c_str(), NSS_STATUS_SUCCESS); });
  bench::Report("nss-getpwnam-hit", hit.value, hit.floor, "us");
  const bench::Paired miss = bench::MeasurePaired(
      kTurns, kRounds, [&] { Call(orraGetPwNam, "nobody-here", NSS_STATUS_NOTFOUND); },
      [&] { Call(filesGetPwNam, "nobody-here", NSS_STATUS_NOTFOUND); });
  bench::Report("nss-getpwnam-miss", miss.value, miss.floor, "us");

  dlclose(files);
  dlclose(orra);
  return 0;
}
