#include "platform/cert_store.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/system_paths.h"

namespace orra::platform {

std::string TrustedPeopleFolder() { return RegistryRoot() + "/Kavolane/TrustedPeople"; }

base::Result<std::vector<std::string>> ReadCertStore() {
  const std::string folder = TrustedPeopleFolder();
  std::error_code ec;
  std::vector<std::filesystem::path> files;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code entry;  // an entry that cannot be looked at (a dangling link) is skipped
    if (it->is_regular_file(entry) && it->file_size(entry) <= kMaxCertFileSize) {
      files.push_back(it->path());
    }
  }
  if (ec) return base::Fail(base::ErrnoError("open " + folder, ec.value()));
  std::sort(files.begin(), files.end());
  std::vector<std::string> certs;
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return base::Fail(base::ErrnoError("read " + file.string(), errno));
    certs.push_back(std::move(content));
  }
  return certs;
}

}  // namespace orra::platform
