#pragma once

// The JSON envelope of the logon channel and its error codes (names mirror the wire's).

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "base/error.h"
#include "base/json.h"
#include "base/record.h"
#include "logon/protocol/channel.h"
#include "logon/protocol/ipc_log.h"

namespace orra::logon {

// The `code` of ErrorResult and of ResponseWithError's error.
enum ErrorCode : int {
  kCodeNone = 0,
  kCodeOther = 1,            // any other failure
  kCodeInvalidRequest = 2,   // malformed request or action not offered
  kCodeChallengeFailed = 3,  // the client's SRP proof was refused
  kCodeActionRequires = 4,   // the action needs an authenticated connection
  kCodeUserForbidden = 5,    // the login manager's "user forbidden"
  kCodeLoginTimeout = 6,     // the login manager's "login request timeout"
  kCodeUnknownStatus = 7,
  kCodeUserDisabled = 8,
  kCodeUserStaged = 9,
  kCodePasswordPending = 10,
  kCodePasswordExpired = 11,
};

struct Request {
  std::string action;
  base::json::Raw data;  // handed on unparsed; empty when the key is missing
  static constexpr std::string_view kName = "ipc.Request";
  static constexpr auto Fields() {
    return std::make_tuple(base::Field("action", &Request::action),
                           base::Field("data", &Request::data));
  }
};

struct ErrorResult {
  int64_t code = 0;
  std::string reason;
  static constexpr std::string_view kName = "ipc.ErrorResult";
  static constexpr auto Fields() {
    return std::make_tuple(base::Field("code", &ErrorResult::code),
                           base::Field("reason", &ErrorResult::reason));
  }
};

struct Response {
  bool success = false;
  base::json::Raw data;  // the action's result record, or an ErrorResult
  static constexpr std::string_view kName = "ipc.Response";
  static constexpr auto Fields() {
    return std::make_tuple(base::Field("success", &Response::success),
                           base::Field("data", &Response::data));
  }

  template <typename T>
  void SetData(bool ok, const T& result) {
    success = ok;
    data.text = base::json::Encode(result);
  }
};

// The head of every answer of the authentication steps; those records derive from it and list
// its Fields() first.
struct ResponseWithError {
  bool success = false;
  ErrorResult error;  // the wire shape of handleError: code, reason
  static constexpr std::string_view kName = "ipc.ResponseWithError";
  static constexpr auto Fields() {
    return std::make_tuple(base::Field("success", &ResponseWithError::success),
                           base::Field("error", &ResponseWithError::error));
  }

  void SetErrorCode(int64_t code, std::string_view reason);
};

// Writes any record as one message; failures are logged, not returned.
template <typename T>
void responseClient(const T& value, IChannel& channel) {
  if (base::Error err = channel.Write(base::json::Encode(value)); err.failed()) {
    ORRA_ERROR(IpcLog(), "Response failed ({})", err);
  }
}

// Writes Response {success false, data ErrorResult {code, reason}}; failures are logged.
void responseError(IChannel& channel, int64_t code, std::string_view reason);

}  // namespace orra::logon
