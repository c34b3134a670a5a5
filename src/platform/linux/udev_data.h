#pragma once

// udev's properties of block devices (ID_SERIAL_SHORT, ID_FS_UUID ...): what udev found when
// the device appeared, asked of udev through sd-device (libsystemd). A made-up machine (tests)
// gives them as a folder of records in udev's database format: a file b<major>:<minor> per
// device, a line "E:KEY=value" per property.

#include <functional>
#include <string>
#include <string_view>

namespace orra::platform {

// $ORRA_UDEV_DATA when set (tests run the agent over a made-up machine), else empty: udev.
std::string UdevDataFolder();

// Property `key` ("ID_SERIAL_SHORT") of the block device `number` ("8:0"), from the records in
// `folder`, or from udev when `folder` is empty; empty when the device or the property is
// unknown.
std::string UdevBlockProperty(const std::string& folder, std::string_view number,
                              std::string_view key);

// Calls `visit` with the properties of each block device, through a lookup of one property,
// until it answers false. `folder` as above.
void ForEachUdevBlockRecord(
    const std::string& folder,
    const std::function<bool(const std::function<std::string(std::string_view key)>&)>& visit);

}  // namespace orra::platform
