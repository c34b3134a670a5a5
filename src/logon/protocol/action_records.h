/*
 * Declares the request and result records of the actions other than auth. Each record pairs a wire
 * name, kName, with a Fields() tuple that maps each JSON key to a member. base::json's Encode and
 * Decode work from that tuple. EmptyResult has no entries in its tuple.
 */
#pragma once

// The records of the logon channel's actions besides `auth`, as they travel; shared by the
// agent and its clients (names mirror the wire's).

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/record.h"

namespace orra::logon {

struct SetConnectedRequest {
  bool connected = false;
  static constexpr std::string_view kName = "ipc.SetConnectedRequest";
  // Each base::Field pairs the JSON key as it appears on the wire with a member pointer.
  static constexpr auto Fields() {
    return std::make_tuple(base::Field("connected", &SetConnectedRequest::connected));
  }
};

struct GetRandomKeyRequest {
  std::string username;
  static constexpr std::string_view kName = "ipc.GetRandomKeyRequest";
  static constexpr auto Fields() {
    return std::make_tuple(base::Field("username", &GetRandomKeyRequest::username));
  }
};

struct GetRandomKeyResult {
  std::string key;
  static constexpr std::string_view kName = "ipc.GetRandomKeyResult";
  static constexpr auto Fields() {
    return std::make_tuple(base::Field("key", &GetRandomKeyResult::key));
  }
};

struct ReadyResult {
  bool ready = false;
  static constexpr std::string_view kName = "ipc.ReadyResult";
  static constexpr auto Fields() {
    return std::make_tuple(base::Field("ready", &ReadyResult::ready));
  }
};

struct CheckLoginRequest {
  uint64_t process_id = 0;
  static constexpr std::string_view kName = "ipc.CheckLoginRequest";
  static constexpr auto Fields() {
    return std::make_tuple(base::Field("process_id", &CheckLoginRequest::process_id));
  }
};

struct AddActivityRequest {
  // Takes the kActivityLevel values of activity_words.h: 0 info, 1 warning, 2 error.
  int level = 0;
  int64_t log_time = 0;  // milliseconds since 1970-01-01 UTC
  std::string actor;
  // Takes one of the kEvent keys of activity_words.h.
  std::string event;
  // Travels as a JSON array of strings.
  std::vector<std::string> display_args;
  static constexpr std::string_view kName = "ipc.AddActivityRequest";
  static constexpr auto Fields() {
    // Keys are encoded in the order of this tuple, as envelope_test shows for the records it
    // encodes.
    return std::make_tuple(base::Field("level", &AddActivityRequest::level),
                           base::Field("log_time", &AddActivityRequest::log_time),
                           base::Field("actor", &AddActivityRequest::actor),
                           base::Field("event", &AddActivityRequest::event),
                           base::Field("display_args", &AddActivityRequest::display_args));
  }
};

struct CreateAccountRequest {
  std::string username;
  static constexpr std::string_view kName = "ipc.CreateAccountRequest";
  static constexpr auto Fields() {
    return std::make_tuple(base::Field("username", &CreateAccountRequest::username));
  }
};

// The result record of the actions that answer nothing but success: {}.
struct EmptyResult {
  static constexpr std::string_view kName = "ipc.EmptyResult";
  static constexpr auto Fields() { return std::tuple<>(); }
};

}  // namespace orra::logon
