#include "agent/directory_snapshot_writer.h"

#include <cstdlib>

#include "agent/service.h"
#include "base/cancel.h"
#include "nss/directory_snapshot.h"
#include "platform/file_system.h"

namespace orra::agent {

std::string DirectorySnapshotPath() {
  const char* path = std::getenv("ORRA_NSS_SNAPSHOT");
  return path && *path ? path : ORRA_NSS_SNAPSHOT_PATH;
}

base::Error DirectorySnapshotWriter::write(const std::string& text) {
  // Every program that looks a user up reads it: world-readable, which the agent's umask would
  // not allow at creation, so the mode is widened before the complete file takes the name.
  const std::string tmp = links_.path + ".new";
  platform::RemoveFile(tmp).IgnoreError();  // a leftover of a run that died
  ORRA_ASSIGN_OR_RETURN(platform::ScopedFd fd, platform::CreateNew(tmp, 0600));
  base::Error err = [&]() -> base::Error {
    ORRA_RETURN_IF_ERROR(platform::WriteAll(fd.get(), text, tmp));
    ORRA_RETURN_IF_ERROR(platform::Sync(fd.get(), tmp));
    ORRA_RETURN_IF_ERROR(fd.Close(tmp));
    ORRA_RETURN_IF_ERROR(platform::SetMode(tmp, 0644));
    return platform::RenameFile(tmp, links_.path);
  }();
  if (err.failed()) platform::RemoveFile(tmp).IgnoreError();
  return err;
}

base::Error DirectorySnapshotWriter::Refresh() {
  std::lock_guard lock(mu_);
  std::vector<accounts::UserCtx> stored;
  if (links_.users.Settings().enabled) {
    if (!links_.store_ready()) return {};
    ORRA_ASSIGN_OR_RETURN(stored, links_.stored_users());
  } else if (!platform::GetFileStatus(links_.path)) {
    return {};  // off, and no snapshot left to empty (its folder exists only while enabled)
  }
  ORRA_ASSIGN_OR_RETURN(auto plan, links_.users.Plan(stored));
  std::set<std::string> refusals(plan.refused.begin(), plan.refused.end());
  for (const std::string& text : refusals) {
    if (!refusals_.contains(text))
      ORRA_WARN(ServiceLog(), "directory user left out of the snapshot: {}", text);
  }
  refusals_ = std::move(refusals);
  std::string text = nss::EncodeSnapshot(plan.entries);
  if (written_ == text) return {};
  ORRA_RETURN_IF_ERROR(write(text));
  ORRA_INFO(ServiceLog(), "directory snapshot: {} user(s)", plan.entries.size());
  written_ = std::move(text);
  return {};
}

void DirectorySnapshotWriter::Run(std::stop_token stop) {
  bool failing = false;
  do {
    base::Error err = Refresh();
    // Told once per run of failures, not every second.
    if (err.failed() && !failing) ORRA_ERROR(ServiceLog(), "directory snapshot: {}", err);
    failing = err.failed();
  } while (base::SleepFor(links_.tick, stop));
}

}  // namespace orra::agent
