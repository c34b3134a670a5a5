/*
 * Fills error responses for the logon channel. SetError maps an error to a code by identity,
 * SetErrorCode marks the response failed, and responseError writes a failed Response, only logging
 * a failed write.
 */
#include "logon/envelope.h"

#include "login/errors.h"

namespace orra::logon {

void ResponseWithError::SetError(const base::Error& err, std::string_view reason) {
  int64_t code = kCodeNone;
  if (err.Is(login::ErrUserForbidden())) {
    code = kCodeUserForbidden;
  } else if (err.Is(login::ErrLoginRequestTimeout())) {
    code = kCodeLoginTimeout;
  } else if (err.failed()) {
    code = kCodeOther;
  }
  SetErrorCode(code, reason);
}

void ResponseWithError::SetErrorCode(int64_t code, std::string_view reason) {
  success = false;
  error.code = code;
  error.reason = std::string(reason);
}

void responseError(IChannel& channel, int64_t code, std::string_view reason) {
  Response response;
  response.SetData(false, ErrorResult{code, std::string(reason)});
  if (base::Error err = channel.Write(base::json::Encode(response)); err.failed()) {
    ORRA_ERROR(IpcLog(), "Send response failed ({})", err);
  }
}

}  // namespace orra::logon
