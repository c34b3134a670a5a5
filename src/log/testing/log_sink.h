#pragma once

#include <memory>
#include <string>

#include "base/mutex.h"
#include "log/entry_sink.h"

namespace orra::log::testing {

// Collects every entry every logger writes while this lives, in memory and in order, instead of
// letting it reach standard output; the one it replaced is back when it goes away.
//   ScopedLogSink logged;
//   DoSomething();
//   EXPECT_THAT(logged.Text(), HasSubstr("..."));
class ScopedLogSink {
 public:
  ScopedLogSink();
  ~ScopedLogSink();
  ScopedLogSink(const ScopedLogSink&) = delete;
  ScopedLogSink& operator=(const ScopedLogSink&) = delete;

  // The entries so far, each as written (ending in a line feed).
  std::string Text() const;

 private:
  struct Entries {
    mutable base::Mutex mu;
    std::string text GUARDED_BY(mu);
  };

  // Shared with the installed sink, which a thread may still be calling as this goes away.
  std::shared_ptr<Entries> entries_;
  std::shared_ptr<const EntrySink> replaced_;
};

}  // namespace orra::log::testing
