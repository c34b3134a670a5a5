/*
 * Builds the deadline error once, so callers can match it with Is.
 */
#include "device/bounded.h"

namespace orra::device {

const base::Error& ErrSourceDeadline() {
  static const base::Error err = base::Error::New("the system did not answer in time");
  return err;
}

}  // namespace orra::device
