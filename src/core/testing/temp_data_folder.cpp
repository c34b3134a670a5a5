/*
 * Builds the temp application-data root and redirects the system paths' program data to it. Files
 * are named relative to the agent's data folder inside that root.
 */
#include "core/testing/temp_data_folder.h"

#include <filesystem>

namespace orra::core::testing {
namespace {

// Where the agent keeps its data inside the application-data folder.
constexpr std::string_view kDataFolder = "Kavolane/OrraIdentityAgent";

}  // namespace

TempDataFolder::TempDataFolder()
    : path_(root_.File(kDataFolder)), paths_({.program_data = root_.path()}) {
  std::filesystem::create_directories(path_ + "/log");
}

void TempDataFolder::Write(const std::string& name, const std::string& content) const {
  root_.Write(std::string(kDataFolder) + "/" + name, content);
}

std::string TempDataFolder::Read(const std::string& name) const {
  return root_.Read(std::string(kDataFolder) + "/" + name);
}

}  // namespace orra::core::testing
