/*
 * Fills in the error form of the authentication-step answers, and writes router-level errors as a
 * Response whose data holds an ErrorResult, logging a failed write instead of returning it.
 */
#include "logon/protocol/envelope.h"

namespace orra::logon {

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
