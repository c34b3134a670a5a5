/*
 * Fake firmware whose four sources each hold an optional text set by a test. A getter first asks
 * the per-operation failure switch, then copies its value under the mutex, so setters and getters
 * may run on different threads. An unset source yields FirmwareAbsentError, which callers can tell
 * apart from an injected failure.
 */
#include "platform/testing/fake_firmware.h"

namespace orra::platform::fake {
namespace {

// `what` names the source in the error text, e.g. "product_uuid is absent".
base::Result<std::string> present(const std::optional<std::string>& value, const char* what) {
  if (!value) return base::Fail(FirmwareAbsentError(std::string(what) + " is absent"));
  return *value;
}

}  // namespace

void FakeFirmware::SetSmbiosTable(std::optional<std::string> raw) {
  std::lock_guard lock(mu_);
  smbios_ = std::move(raw);
}

void FakeFirmware::SetProductUuid(std::optional<std::string> uuid) {
  std::lock_guard lock(mu_);
  product_uuid_ = std::move(uuid);
}

void FakeFirmware::SetProductSerial(std::optional<std::string> serial) {
  std::lock_guard lock(mu_);
  product_serial_ = std::move(serial);
}

void FakeFirmware::SetDeviceTreeSerial(std::optional<std::string> serial) {
  std::lock_guard lock(mu_);
  device_tree_serial_ = std::move(serial);
}

base::Result<std::string> FakeFirmware::SmbiosTable() {
  // The injected failure is checked before presence, so it wins even when a table was set.
  ORRA_RETURN_IF_ERROR(failures_.Check(Op::kSmbiosTable));
  std::lock_guard lock(mu_);
  return present(smbios_, "SMBIOS table");
}

base::Result<std::string> FakeFirmware::ProductUuid() {
  ORRA_RETURN_IF_ERROR(failures_.Check(Op::kProductUuid));
  std::lock_guard lock(mu_);
  return present(product_uuid_, "product_uuid");
}

base::Result<std::string> FakeFirmware::ProductSerial() {
  ORRA_RETURN_IF_ERROR(failures_.Check(Op::kProductSerial));
  std::lock_guard lock(mu_);
  return present(product_serial_, "product_serial");
}

base::Result<std::string> FakeFirmware::DeviceTreeSerial() {
  ORRA_RETURN_IF_ERROR(failures_.Check(Op::kDeviceTreeSerial));
  std::lock_guard lock(mu_);
  // Reports the device tree source under the name "serial-number".
  return present(device_tree_serial_, "serial-number");
}

}  // namespace orra::platform::fake
