#pragma once

// The rows of the three local databases (names mirror the stored columns); a batch entry's text.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/record.h"

namespace orra::vault::db {

// One row of random.db table `user`.
struct RandomDbUserCtx {
  std::string UserID;
  std::string Username;
  std::string FullName;
  bool PwDirty = false;
  std::string HashType;
  std::string HashMeta;
  int64_t LastLogin = 0;

  static constexpr std::string_view kName = "RandomDbUserCtx";
  static constexpr auto Fields() {
    return std::make_tuple(base::Field("UserID", &RandomDbUserCtx::UserID),
                           base::Field("Username", &RandomDbUserCtx::Username),
                           base::Field("FullName", &RandomDbUserCtx::FullName),
                           base::Field("PwDirty", &RandomDbUserCtx::PwDirty),
                           base::Field("HashType", &RandomDbUserCtx::HashType),
                           base::Field("HashMeta", &RandomDbUserCtx::HashMeta),
                           base::Field("LastLogin", &RandomDbUserCtx::LastLogin));
  }
  bool operator==(const RandomDbUserCtx&) const = default;
};

// One row of data/verifier.db table `user_table`: the thirteen fields of the user record, in
// its order. The account layer owns the user record itself and converts field by field.
struct VerifierDbUserCtx {
  std::string UserID;
  std::string Username;
  std::string DisplayName;
  std::string HashType;
  std::string HashMeta;
  std::string SrpVerifier;
  std::string SrpSalt;
  std::string UserStatus;
  int64_t UID = 0;
  int64_t GID = 0;
  std::string TOTPKey;
  std::string Privilege;
  int64_t Version = 0;

  bool operator==(const VerifierDbUserCtx&) const = default;
};

// One row of activity.db table `activity_cache`.
struct ActivityCtx {
  uint64_t ID = 0;
  int Level = 0;
  std::chrono::system_clock::time_point LogTime;
  std::string Actor;
  std::string Event;
  // nullopt: never set, stored as JSON null.
  std::optional<std::vector<std::string>> DisplayArgs;

  bool operator==(const ActivityCtx&) const = default;
};

// The JSON array text of the list ("null" when never set).
std::string MarshalDisplayArgs(const std::optional<std::vector<std::string>>& args);
// Parses such a text; a parse failure leaves the list empty.
std::optional<std::vector<std::string>> UnmarshalDisplayArgs(std::string_view text);

// The stored form of log_time: "2006-01-02 15:04:05.999999999-07:00" in the local zone,
// trailing zeros of the fraction dropped (no fraction when it is zero).
std::string FormatTimestamp(std::chrono::system_clock::time_point t);
base::Result<std::chrono::system_clock::time_point> ParseTimestamp(std::string_view text);

// An entry's fields in order for error texts; a user record's secrets (SRP verifier, SRP
// salt, one-time-password key) are left out.
std::string EntryForm(const RandomDbUserCtx& e);
std::string EntryForm(const VerifierDbUserCtx& e);
std::string EntryForm(const ActivityCtx& e);
std::string EntryForm(uint64_t id);

}  // namespace orra::vault::db
