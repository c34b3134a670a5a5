#pragma once

#include <string>
#include <string_view>

namespace orra::base::testing {

// A fresh folder under the system's temporary folder, removed with everything in it when this
// goes away. Each one has its own random name, so tests running side by side never share one.
class TempFolder {
 public:
  // `prefix` starts the folder's name, to tell which test left it behind after a crash; it is
  // made in `parent` when one is given (a bench that must measure a real disk, not memory).
  explicit TempFolder(std::string_view prefix = "orra-test", std::string_view parent = "");
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::string& path() const { return path_; }
  // `name` (a relative path) inside the folder.
  std::string File(std::string_view name) const;
  // Writes `content` to `name`, making the folders it needs; returns its path.
  std::string Write(std::string_view name, std::string_view content) const;
  // The content of `name`; empty when it cannot be read.
  std::string Read(std::string_view name) const;

 private:
  std::string path_;
};

}  // namespace orra::base::testing
