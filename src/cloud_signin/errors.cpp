/*
 * Each error is a function-local static, so every call returns the same object and callers can
 * compare by identity.
 */
#include "cloud_signin/errors.h"

namespace orra::cloud_signin {

const base::Error& ErrUserForbidden() {
  static const base::Error err = base::Error::New("user forbidden");
  return err;
}

const base::Error& ErrLoginRequestTimeout() {
  static const base::Error err = base::Error::New("login request timeout");
  return err;
}

}  // namespace orra::cloud_signin
