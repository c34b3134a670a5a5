/*
 * Maps an error to a logon code by identity, so a different error that carries the same text
 * becomes kCodeOther.
 */
#include "logon/error_codes.h"

#include "cloud_signin/errors.h"
#include "logon/protocol/envelope.h"

namespace orra::logon {

int64_t ErrorCodeOf(const base::Error& err) {
  if (err.Is(cloud_signin::ErrUserForbidden())) return kCodeUserForbidden;
  if (err.Is(cloud_signin::ErrLoginRequestTimeout())) return kCodeLoginTimeout;
  return err.failed() ? kCodeOther : kCodeNone;
}

}  // namespace orra::logon
