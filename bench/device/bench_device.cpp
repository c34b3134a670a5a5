// Collecting the device signature on this machine, against the floor of reading the files it
// reads (firmware tables, machine id, the root disk's serial) once each and listing the
// interfaces once.

#include <fcntl.h>
#include <ifaddrs.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "core/core_log.h"
#include "device/device_log.h"
#include "device/signature.h"
#include "log/logger.h"
#include "smoke.h"

namespace {

const int kBatches = orra::bench::Repeats(10);
const int kRounds = orra::bench::Repeats(200);

// The best batch's time per round: the machine's other load inflates some batches, never the
// best one, and both figures are taken the same way.
template <typename F>
double microsPerRound(F&& round) {
  for (int i = 0; i < kRounds / 10; ++i) round();  // warm-up
  double best = 0;
  for (int batch = 0; batch < kBatches; ++batch) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i) round();
    std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
    const double per_round = took.count() / kRounds;
    if (batch == 0 || per_round < best) best = per_round;
  }
  return best;
}

void readOnce(const std::string& path) {
  char buf[4096];
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  while (read(fd, buf, sizeof buf) > 0) {
  }
  close(fd);
}

}  // namespace

int main() {
  using namespace orra;
  // The lines a machine without firmware tables logs at every collection are not the work.
  device::DeviceUuidLog().SetLevel(log::Level::kError);
  core::UtilsLog().SetLevel(log::Level::kError);

  device::DeviceSignature signature;
  if (base::Error err = device::CollectDeviceSignature(signature); err.failed()) {
    std::fprintf(stderr, "bench_device: cannot collect on this machine: %s\n", err.Text().c_str());
    return 1;
  }
  double collect = microsPerRound([&] {
    if (device::CollectDeviceSignature(signature).failed()) std::abort();
  });

  struct stat root {};
  stat("/", &root);
  const std::string block = "/sys/dev/block/" + std::to_string(major(root.st_dev)) + ":" +
                            std::to_string(minor(root.st_dev));
  const std::vector<std::string> files = {"/sys/firmware/dmi/tables/smbios_entry_point",
                                          "/sys/firmware/dmi/tables/DMI",
                                          "/sys/class/dmi/id/product_uuid",
                                          "/etc/machine-id",
                                          block + "/serial",
                                          block + "/../serial"};
  double floor = microsPerRound([&] {
    for (const std::string& file : files) readOnce(file);
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) == 0) freeifaddrs(list);
  });

  std::printf("bench device-signature-collect: %.1f us, floor %.1f us, ratio %.2f\n", collect,
              floor, collect / floor);
  return 0;
}
