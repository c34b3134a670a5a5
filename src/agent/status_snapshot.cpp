/*
 * Reads and writes the agent's status snapshot as a single JSON document in a file of the data
 * folder.
 */
#include "agent/status_snapshot.h"

#include "base/json.h"
#include "core/files.h"

namespace orra::agent {

base::Result<std::string> StatusFilePath() { return core::GetDataFolder(kStatusFileName); }

base::Result<StatusSnapshot> ReadStatusSnapshot(const std::string& path) {
  StatusSnapshot snapshot;
  // A missing or unreadable file returns its error, not an empty snapshot.
  ORRA_RETURN_IF_ERROR(core::ReadFileToStruct(path, snapshot));
  return snapshot;
}

base::Error WriteStatusSnapshot(const std::string& path, const StatusSnapshot& snapshot) {
  return core::ReplaceFile(path, base::json::Encode(snapshot) + "\n", 0600);
}

}  // namespace orra::agent
