// Collecting the device signature on this machine, against the floor of reading the files it
// reads (firmware tables, machine id, the root disk's serial) once each and listing the
// interfaces once.

#include <fcntl.h>
#include <ifaddrs.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench_common.h"
#include "core/core_log.h"
#include "device/device_log.h"
#include "device/signature.h"
#include "log/logger.h"
#include "smoke.h"

namespace {

// Single collections of the figure and of the floor alternate; the median of each is kept.
const int kTurns = orra::bench::Repeats(10);
const int kRounds = orra::bench::Repeats(200);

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
  const bench::Paired paired = bench::MeasurePaired(
      kTurns, kRounds,
      [&] {
        if (device::CollectDeviceSignature(signature).failed()) std::abort();
      },
      [&] {
        for (const std::string& file : files) readOnce(file);
        ifaddrs* list = nullptr;
        if (getifaddrs(&list) == 0) freeifaddrs(list);
      });
  std::printf("bench device-signature-collect: %.1f us, floor %.1f us, ratio %.2f (median)\n",
              paired.value, paired.floor, paired.value / paired.floor);
  return 0;
}
