/*
 * Makes a uniquely named folder with mkdtemp, under the system temporary folder or a given parent.
 * The destructor removes the whole tree and ignores errors. File joins a relative name to the
 * folder. Write creates the missing parent folders before writing bytes. Read returns the file's
 * whole content.
 */
#include "base/testing/temp_folder.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace orra::base::testing {
namespace {

std::string makeFolder(std::string_view prefix, std::string_view parent) {
  const std::filesystem::path in =
      parent.empty() ? std::filesystem::temp_directory_path() : std::filesystem::path(parent);
  // mkdtemp replaces the six X's in place, so pattern becomes the path of the folder it made.
  std::string pattern = (in / (std::string(prefix) + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("cannot make a temporary folder from " + pattern);
  }
  return pattern;
}

}  // namespace

TempFolder::TempFolder(std::string_view prefix, std::string_view parent)
    : path_(makeFolder(prefix, parent)) {}

TempFolder::~TempFolder() {
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing in a destructor.
  std::filesystem::remove_all(path_, ignored);
}

std::string TempFolder::File(std::string_view name) const {
  return path_ + "/" + std::string(name);
}

std::string TempFolder::Write(std::string_view name, std::string_view content) const {
  std::string path = File(name);
  // A name such as "a/b.txt" gets its folder "a" made first, or the write would fail.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

std::string TempFolder::Read(std::string_view name) const {
  std::ifstream in(File(name), std::ios::binary);
  std::ostringstream text;
  // When the file cannot be opened, no characters are copied and the result is empty.
  text << in.rdbuf();
  return text.str();
}

}  // namespace orra::base::testing
