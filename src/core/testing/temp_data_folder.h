#pragma once

#include <string>

#include "base/testing/temp_folder.h"
#include "core/config.h"
#include "platform/system_paths.h"

namespace orra::core::testing {

// A throw-away application-data folder with the agent's data folder (and its log folder) inside,
// in place of the machine's while it lives, read through a configuration cache of its own.
class TempDataFolder {
 public:
  TempDataFolder();
  TempDataFolder(const TempDataFolder&) = delete;
  TempDataFolder& operator=(const TempDataFolder&) = delete;

  const std::string& root() const { return root_.path(); }
  // The agent's data folder.
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  void Write(const std::string& name, const std::string& content) const;
  std::string Read(const std::string& name) const;

 private:
  base::testing::TempFolder root_{"orra-test"};
  std::string path_;
  platform::ScopedSystemPathsForTesting paths_;
  ScopedFreshConfigForTesting config_;
};

}  // namespace orra::core::testing
