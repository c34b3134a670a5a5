/*
 * Emulates a registry on Linux with files: a key path maps to a folder under RegistryRoot, and
 * each value is a file in that folder that is read whole. Open checks that the folder exists
 * before GetStringValue reads from it. A missing entry fails with kErrorFileNotFound, and any
 * other failure keeps its errno as the code. ExpandString replaces %NAME% references from the
 * environment and falls back to the host name for COMPUTERNAME. MachineGuid reformats the
 * 32-character machine-id file under the same root into dashed 8-4-4-4-12 groups.
 */
#include "platform/registry.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#include "platform/system_paths.h"

namespace orra::platform {

namespace {

// "SOFTWARE\Kavolane\OrraIdentityAgentCustom" -> <root>/Kavolane/OrraIdentityAgentCustom.
std::string KeyFolder(std::string_view path) {
  // Backslashes become slashes so the key works as a file path, and a leading "SOFTWARE/" is
  // dropped case-sensitively, because rfind at 0 is only a prefix test: "SOFTWARE\A\B" becomes
  // root + "/A/B".
  std::string rel(path);
  for (char& c : rel) {
    if (c == '\\') c = '/';
  }
  constexpr std::string_view kSoftware = "SOFTWARE/";
  if (rel.rfind(kSoftware, 0) == 0) rel.erase(0, kSoftware.size());
  return RegistryRoot() + "/" + rel;
}

}  // namespace

base::Result<RegistryKey> RegistryKey::Open(std::string_view path) {
  RegistryKey key;
  key.folder_ = KeyFolder(path);
  struct stat st {};
  // ENOENT and ENOTDIR (a path part that is a file) both mean the key is missing; other errno
  // values pass through as the error code.
  if (::stat(key.folder_.c_str(), &st) != 0) {
    const int e = errno;
    return base::Fail(base::Error::WithCode(
        e == ENOENT || e == ENOTDIR ? kErrorFileNotFound : e,
        base::ErrnoError("open registry key " + std::string(path), e).Text()));
  }
  // A path that exists but is a file gets the same not-found code, so callers treat it like a
  // missing key.
  if (!S_ISDIR(st.st_mode)) {
    return base::Fail(base::Error::WithCode(kErrorFileNotFound,
                                            "registry key is not a folder: " + std::string(path)));
  }
  return key;
}

base::Result<std::string> RegistryKey::GetStringValue(std::string_view name) const {
  const std::string file = folder_ + "/" + std::string(name);
  std::ifstream in(file, std::ios::binary);
  // A missing value file maps to kErrorFileNotFound, as a missing key does in Open.
  if (!in) {
    const int e = errno;
    return base::Fail(base::Error::WithCode(
        e == ENOENT ? kErrorFileNotFound : e,
        base::ErrnoError("read registry value " + std::string(name), e).Text()));
  }
  std::ostringstream ss;
  // The stream is binary and copied whole, so the bytes are kept as written until the trailing
  // trim below.
  ss << in.rdbuf();
  std::string value = ss.str();
  // Registry strings end at their terminator; a file edited by hand ends at its line break.
  while (!value.empty() && (value.back() == '\n' || value.back() == '\r' || value.back() == '\0')) {
    value.pop_back();
  }
  return value;
}

namespace {

// Windows always sets COMPUTERNAME; nothing does here, so the host name stands in for it.
std::optional<std::string> lookupVariable(const std::string& name) {
  // An empty name from "%%" finds nothing, so "%%" is copied through unchanged.
  if (name.empty()) return std::nullopt;
  if (const char* v = std::getenv(name.c_str())) return v;
  // Matched in any letter case, so "%computername%" also falls back to the host name.
  if (strcasecmp(name.c_str(), "COMPUTERNAME") != 0) return std::nullopt;
  auto host = ComputerName();
  if (!host) return std::nullopt;
  return *host;
}

}  // namespace

base::Result<std::string> ExpandString(std::string_view value) {
  std::string out;
  size_t i = 0;
  while (i < value.size()) {
    const size_t open = value.find('%', i);
    if (open == std::string_view::npos) break;
    const size_t close = value.find('%', open + 1);
    // A lone % with no partner ends the loop, and the tail is copied literally below.
    if (close == std::string_view::npos) break;
    out.append(value.substr(i, open - i));
    const std::string name(value.substr(open + 1, close - open - 1));
    if (auto v = lookupVariable(name)) {
      out += *v;
      i = close + 1;
    } else {
      // Unknown names stay as they are; the closing % may open the next reference.
      out.append(value.substr(open, close - open));
      i = close;
    }
  }
  // Copies everything after the last reference that was handled, or the whole input when it has no
  // % at all.
  out.append(value.substr(i));
  return out;
}

base::Result<std::string> MachineGuid() {
  std::ifstream in(RegistryRoot() + "/machine-id");
  std::string id;
  // >> reads the first whitespace-delimited token, so the file's trailing newline does not count
  // toward the 32 characters.
  if (!(in >> id)) return base::Fail(base::Error::New("machine-id is not readable"));
  if (id.size() != 32) return base::Fail(base::Error::New("machine-id is malformed"));
  // 32 characters split 8-4-4-4-12, for example "0123456789abcdef0123456789abcdef" gives
  // "01234567-89ab-cdef-0123-456789abcdef".
  return id.substr(0, 8) + "-" + id.substr(8, 4) + "-" + id.substr(12, 4) + "-" + id.substr(16, 4) +
         "-" + id.substr(20);
}

base::Result<std::string> ComputerName() {
  // Passing one byte less than the zero-filled buffer keeps a terminating NUL even when the host
  // name is cut short.
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0)
    return base::Fail(base::ErrnoError("gethostname", errno));
  return std::string(buf);
}

}  // namespace orra::platform
