/*
 * Checks account names, builds their case-folded key, routes backend failure details to an
 * installed reporter, and returns the current AccountApi instance.
 */
#include "platform/account_api.h"

#include <atomic>

#include "base/text.h"
#include "base/utf8.h"

namespace orra::platform {
namespace {

// An atomic function pointer, so installing a reporter and reporting can happen on different
// threads without a lock; while it is null, reports are dropped.
std::atomic<AccountFailureReporter> g_reporter{nullptr};

constexpr size_t kMaxNameBytes = 32;

}  // namespace

base::Error CheckAccountName(std::string_view name) {
  const std::string shown = base::Quote(name);
  // Tested first, so the later name.front() never reads an empty name.
  if (name.empty()) return base::Error::New("account name is empty");
  if (name.size() > kMaxNameBytes) {
    return base::Errorf("account name {} is longer than {} bytes", shown, kMaxNameBytes);
  }
  if (name.front() == '-') return base::Errorf("account name {} starts with '-'", shown);
  // A name that is shortened by trimming has white space at one end or the other.
  if (base::TrimSpace(name).size() != name.size()) {
    return base::Errorf("account name {} has white space at an end", shown);
  }
  // Read as unsigned char so that UTF-8 bytes of 0x80 and above pass, while NUL and the other
  // bytes below 0x20 are caught as control characters.
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) {
      return base::Errorf("account name {} holds a control character", shown);
    }
    if (c == ':' || c == ',' || c == '/') {
      return base::Errorf("account name {} holds '{}'", shown, static_cast<char>(c));
    }
  }
  return {};
}

std::string AccountNameKey(std::string_view name) { return base::utf8::Fold(name); }

void SetAccountFailureReporter(AccountFailureReporter reporter) { g_reporter.store(reporter); }

void ReportAccountFailure(std::string_view text) {
  if (AccountFailureReporter reporter = g_reporter.load()) reporter(text);
}

// Returns a test override when one is installed in the current scope, and otherwise the live
// backend.
AccountApi& GetAccountApi() { return ScopedAccountApiForTesting::Current(LiveAccountApi()); }

}  // namespace orra::platform
