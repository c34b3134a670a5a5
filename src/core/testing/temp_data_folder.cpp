#include "core/testing/temp_data_folder.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "core/config.h"
#include "core/device_status.h"

namespace orra::core::testing {

TempDataFolder::TempDataFolder() {
  char tmpl[] = "/tmp/orra-test-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = tmpl;
  path_ = root_ + "/Kavolane/OrraIdentityAgent";
  std::filesystem::create_directories(path_ + "/log");
  if (const char* old = std::getenv("PROGRAMDATA")) {
    had_programdata_ = true;
    saved_programdata_ = old;
  }
  setenv("PROGRAMDATA", root_.c_str(), 1);
  ResetConfigCacheForTest();
  ResetDeviceStatusForTest();
}

TempDataFolder::~TempDataFolder() {
  if (had_programdata_) {
    setenv("PROGRAMDATA", saved_programdata_.c_str(), 1);
  } else {
    unsetenv("PROGRAMDATA");
  }
  ResetConfigCacheForTest();
  ResetDeviceStatusForTest();
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

void TempDataFolder::Write(const std::string& name, const std::string& content) const {
  std::filesystem::create_directories(std::filesystem::path(File(name)).parent_path());
  std::ofstream(File(name), std::ios::binary) << content;
}

std::string TempDataFolder::Read(const std::string& name) const {
  std::ifstream in(File(name), std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace orra::core::testing
