#include "core/testing/temp_data_folder.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "core/config.h"
#include "core/device_status.h"

namespace orra::core::testing {
namespace {

std::string makeRoot() {
  char tmpl[] = "/tmp/orra-test-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

}  // namespace

TempDataFolder::TempDataFolder()
    : root_(makeRoot()),
      path_(root_ + "/Kavolane/OrraIdentityAgent"),
      paths_({.program_data = root_}) {
  std::filesystem::create_directories(path_ + "/log");
  ResetConfigCacheForTest();
  ResetDeviceStatusForTest();
}

TempDataFolder::~TempDataFolder() {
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
