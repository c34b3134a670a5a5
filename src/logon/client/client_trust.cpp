/*
 * Builds the uid set that Dial trusts when it is given none: kAgentUid always, plus the owner of
 * the data folder when the folder resolves and stat succeeds.
 */
#include <sys/stat.h>

#include "core/files.h"
#include "logon/client/client.h"

namespace orra::logon {

std::set<uid_t> TrustedServerUids() {
  std::set<uid_t> trusted{kAgentUid};
  auto folder = core::GetDataFolder();
  struct stat st {};
  if (folder && ::stat(folder->c_str(), &st) == 0) trusted.insert(st.st_uid);
  return trusted;
}

base::Result<std::unique_ptr<Client>> Client::Dial(const std::string& path,
                                                   std::chrono::milliseconds timeout) {
  return Dial(path, timeout, TrustedServerUids());
}

}  // namespace orra::logon
