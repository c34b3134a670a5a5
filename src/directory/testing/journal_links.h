/*
 * Each call that acts outside the handler appends one line to journal before returning its
 * matching error field, while the lookups (GetDeviceStatus, ListRandomUserIds, FindVerifierUsers,
 * GetVerifierUser, IsExists) answer from status, randomIds, rows and accounts without journaling.
 * A test fills those public fields, sets any error fields it wants to fail, runs a handler, then
 * compares journal against the expected sequence. The error fields are read on every call, so a
 * test can switch a failure on or off between calls.
 */
#pragma once

// Handler links for tests: record, in order, what the handlers do outside themselves, and fail
// an operation on demand.

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "directory/handlers.h"
#include "vault/db/base_db.h"

namespace orra::directory::testing {

// Records, in order, what the handlers do outside themselves.
class JournalLinks : public HandlerLinks {
 public:
  std::string GetDeviceStatus() override { return status; }
  base::Error SetDeviceStatus(std::string_view s) override {
    journal.push_back("SetDeviceStatus " + std::string(s));
    // The stored status changes only on success, so a test can check that a failed set leaves
    // GetDeviceStatus returning the old value.
    if (setStatusError.ok()) status = s;
    return setStatusError;
  }
  core::FlagWatcher& Flags() override { return *flags; }
  base::Error DecryptMasterKey(std::string_view sealed) override {
    journal.push_back("DecryptMasterKey " + std::string(sealed));
    return decryptError;
  }
  void AddAgentApproved() override { journal.push_back("AddAgentApproved"); }
  base::Error Track() override {
    journal.push_back("Track");
    return trackError;
  }
  void DoQuit() override { journal.push_back("DoQuit"); }
  base::Error DeleteAllRandomUsers() override {
    journal.push_back("DeleteAllRandomUsers");
    return deleteError;
  }
  base::Result<std::vector<std::string>> ListRandomUserIds() override {
    // listError also fails FindVerifierUsers, so setting it fails both listing lookups at once.
    if (listError.failed()) return base::Fail(listError);
    return randomIds;
  }
  base::Error DestroyVerifierDb() override {
    journal.push_back("DestroyVerifierDb");
    return destroyError;
  }
  base::Result<std::vector<accounts::UserCtx>> FindVerifierUsers(
      const std::vector<std::string>& keys, std::string_view idType) override {
    if (listError.failed()) return base::Fail(listError);
    std::vector<accounts::UserCtx> found;
    for (const auto& row : rows) {
      // idType "ID" matches keys against UserID; any other idType matches against Username.
      const std::string& key = idType == "ID" ? row.UserID : row.Username;
      if (std::find(keys.begin(), keys.end(), key) != keys.end()) found.push_back(row);
    }
    return found;
  }
  base::Result<accounts::UserCtx> GetVerifierUser(const std::string& id) override {
    if (getError.failed()) return base::Fail(getError);
    for (const auto& row : rows) {
      if (row.UserID == id) return row;
    }
    // An id with no matching row fails with the store's not-found error, which stays distinct from
    // getError.
    return base::Fail(vault::db::ErrUserNotFound());
  }
  base::Result<bool> IsExists(std::string_view name) override {
    if (existsError.failed()) return base::Fail(existsError);
    // Reports only whether the name is in accounts; existsError takes precedence.
    return std::find(accounts.begin(), accounts.end(), name) != accounts.end();
  }
  void SyncUsers(const std::vector<accounts::UserCtx>& stored,
                 const cloud::protocol::UserInfos& answer) override {
    // Journals the stored users by count but the answer in full, so tests compare the answer
    // exactly.
    journal.push_back("SyncUsers " + std::to_string(stored.size()) + " " +
                      base::json::Encode(answer));
  }
  base::Error SendUsers(const cloud::protocol::GetUsers& request) override {
    journal.push_back("SendUsers " + base::json::Encode(request));
    return sendError;
  }
  void CloseConnection() override { journal.push_back("CloseConnection"); }
  base::Error Update(const cloud::protocol::DeviceUpgrade& u) override {
    // Joins the version as major.minor.hotfix-build_number, then url and checksum, separated by
    // spaces.
    journal.push_back("Update " + u.major + "." + u.minor + "." + u.hotfix + "-" + u.build_number +
                      " " + u.url + " " + u.checksum);
    return updateError;
  }

  std::unique_ptr<core::FlagWatcher> flags = core::NewFlagWatcher();
  // GetDeviceStatus returns this until a successful SetDeviceStatus replaces it.
  std::string status = "staged";
  std::vector<std::string> journal;
  std::vector<std::string> randomIds;
  std::vector<accounts::UserCtx> rows;
  std::vector<std::string> accounts;
  // Each starts default-constructed (success); a test assigns one to make the matching call fail.
  base::Error setStatusError, decryptError, trackError, deleteError, listError, destroyError,
      getError, existsError, sendError, updateError;
};

}  // namespace orra::directory::testing
