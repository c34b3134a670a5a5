/*
 * Enrols the data folder: without --force an existing identity either matches, giving an empty
 * optional and no writes, or is an error listing what it holds; otherwise the base files and
 * device signature are written, then keys and random.db only when keys are wanted.
 */
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "provision.h"

namespace orra::provision {

base::Result<std::optional<DeviceKeys>> Enrol(const Options& options) {
  const ExistingIdentity existing = FindIdentity(options.data_folder);
  if (!existing.files.empty() && !options.force) {
    // A configuration manager runs this on every pass: the same enrolment again is no change.
    if (existing.Matches(options)) return std::optional<DeviceKeys>();
    return base::Fail(base::Errorf(
        "the data folder already holds a device identity (tenant {}, domain {}; {}); --force "
        "replaces it, and the directory then sees a new device",
        existing.tenant.empty() ? "none" : existing.tenant,
        existing.domain.empty() ? "none" : existing.domain, fmt::join(existing.files, ", ")));
  }
  ORRA_RETURN_IF_ERROR(WriteBaseFolder(options));
  ORRA_RETURN_IF_ERROR(WriteDeviceSignature(options));
  // With keys off, an engaged optional holding empty keys is returned, which callers tell apart
  // from the empty "already enrolled" result.
  if (!options.keys) return std::optional<DeviceKeys>(DeviceKeys{});
  ORRA_ASSIGN_OR_RETURN(DeviceKeys keys, WriteKeys(options));
  // Comes after WriteKeys because random.db seals the r key made there with the master key.
  ORRA_RETURN_IF_ERROR(WriteRandomDb(options, keys));
  return std::optional<DeviceKeys>(std::move(keys));
}

}  // namespace orra::provision
