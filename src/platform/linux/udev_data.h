#pragma once

// udev's database of block devices (/run/udev/data/b<major>:<minor>): the properties udev
// found when the device appeared. Read as files; udev itself is never asked.

#include <functional>
#include <string>
#include <string_view>

namespace orra::platform {

// $ORRA_UDEV_DATA when set (tests run the agent over a made-up machine), else /run/udev/data.
std::string UdevDataFolder();

// Property `key` ("ID_SERIAL_SHORT") of the block device `number` ("8:0"); empty when the
// record or the property is missing.
std::string UdevBlockProperty(const std::string& folder, std::string_view number,
                              std::string_view key);

// Calls `visit` with the properties of each block device's record, through a lookup of one
// property, until it answers false.
void ForEachUdevBlockRecord(
    const std::string& folder,
    const std::function<bool(const std::function<std::string(std::string_view key)>&)>& visit);

}  // namespace orra::platform
