/*
 * Sorts the agent's create_account reply into three cases: an unreadable reply, or a failure other
 * than the invalid-request code, means kRefused. A success means kReady.
 */
#include "pam/first_signin.h"

#include "base/json.h"
#include "logon/protocol/envelope.h"

namespace orra::pam {

AccountAnswer ReadAccountAnswer(const std::string& answer) {
  logon::Response response;
  if (base::json::Decode(answer, response).failed()) return AccountAnswer::kRefused;
  if (response.success) return AccountAnswer::kReady;
  logon::ErrorResult error;
  // A failure whose data does not decode as an error result is also a refusal.
  if (base::json::Decode(response.data.text, error).ok() &&
      error.code == logon::kCodeInvalidRequest) {
    return AccountAnswer::kNotOffered;
  }
  return AccountAnswer::kRefused;
}

}  // namespace orra::pam
