#pragma once

#include <string>

namespace orra::core::testing {

// A throw-away PROGRAMDATA with the agent's data folder (and its log folder) inside; restores
// the environment and forgets cached configuration when it goes away.
class TempDataFolder {
 public:
  TempDataFolder();
  ~TempDataFolder();
  TempDataFolder(const TempDataFolder&) = delete;
  TempDataFolder& operator=(const TempDataFolder&) = delete;

  const std::string& root() const { return root_; }
  // The agent's data folder.
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  void Write(const std::string& name, const std::string& content) const;
  std::string Read(const std::string& name) const;

 private:
  std::string root_;
  std::string path_;
  std::string saved_programdata_;
  bool had_programdata_ = false;
};

}  // namespace orra::core::testing
