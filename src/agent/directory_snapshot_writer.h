#pragma once

// The directory-user snapshot's writer: once a second, and at once when asked, it works out
// which directory users may sign in here without a local account yet and rewrites the snapshot
// libnss_orra.so.2 reads when that changed. While the user store cannot be read (before the
// master key arrives) the snapshot stays as the last run left it, so lookups keep answering.

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "accounts/directory_users.h"
#include "accounts/user.h"
#include "base/error.h"

namespace orra::agent {

// $ORRA_NSS_SNAPSHOT when set (tests and the demo), else the path the NSS module reads.
std::string DirectorySnapshotPath();

class DirectorySnapshotWriter {
 public:
  struct Links {
    accounts::DirectoryUsers& users;
    std::function<bool()> store_ready;
    std::function<base::Result<std::vector<accounts::UserCtx>>()> stored_users;
    std::string path;
    std::chrono::milliseconds tick{1000};
  };

  explicit DirectorySnapshotWriter(Links links) : links_(std::move(links)) {}

  // Brings the snapshot up to date now.
  base::Error Refresh();
  // Refreshes at once and then every tick until `stop`.
  void Run(std::stop_token stop);

 private:
  base::Error write(const std::string& text);

  Links links_;
  std::mutex mu_;
  std::optional<std::string> written_;
  std::set<std::string> refusals_;  // logged once each while they last
};

}  // namespace orra::agent
