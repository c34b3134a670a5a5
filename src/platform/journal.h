#pragma once

// The system journal: one entry is a list of "NAME=value" fields (MESSAGE, PRIORITY and any of
// our own, upper case). Live, it goes to journald through libsystemd; tests put a recorder in
// its place.

#include <span>
#include <string>

#include "base/error.h"
#include "platform/facility_override.h"

namespace orra::platform {

class Journal {
 public:
  virtual ~Journal() = default;
  virtual base::Error Send(std::span<const std::string> fields) = 0;
};

Journal& GetJournal();
using ScopedJournalForTesting = ScopedOverride<Journal>;

}  // namespace orra::platform
