/*
 * Keeps the process stop scope and its sentinel error as function-local statics built on first
 * use.
 */
#include "core/stop.h"

namespace orra::core {

const base::Error& ErrServiceAborted() {
  static const base::Error err = base::Error::New("service aborted");
  return err;
}

base::CancelScope& abortScope() {
  static base::CancelScope scope;
  return scope;
}

bool IsServiceAborted() { return abortScope().Cancelled(); }

}  // namespace orra::core
