/*
 * Installs a sink that appends each entry to a buffer it shares with this object. The sink it
 * replaced is kept and put back on destruction.
 */
#include "log/testing/log_sink.h"

namespace orra::log::testing {

ScopedLogSink::ScopedLogSink() : entries_(std::make_shared<Entries>()) {
  replaced_ =
      SetEntrySink(std::make_shared<const EntrySink>([entries = entries_](std::string_view entry) {
        base::MutexLock lock(entries->mu);
        entries->text += entry;
      }));
}

ScopedLogSink::~ScopedLogSink() { SetEntrySink(replaced_); }

std::string ScopedLogSink::Text() const {
  base::MutexLock lock(entries_->mu);
  return entries_->text;
}

}  // namespace orra::log::testing
