#include "platform/system_volume.h"

#include <atomic>

namespace orra::platform {
namespace {

std::atomic<SystemVolume*> g_override{nullptr};

}  // namespace

SystemVolume& GetSystemVolume() {
  SystemVolume* volume = g_override.load();
  return volume != nullptr ? *volume : LiveSystemVolume();
}

ScopedSystemVolumeForTesting::ScopedSystemVolumeForTesting(SystemVolume& volume)
    : previous_(g_override.exchange(&volume)) {}

ScopedSystemVolumeForTesting::~ScopedSystemVolumeForTesting() { g_override.store(previous_); }

}  // namespace orra::platform
