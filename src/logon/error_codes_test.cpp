/*
 * Checks ErrorCodeOf through SetErrorCode: forbidden is 5, timeout is 6 even when wrapped, no
 * error is 0, and any other error is 1.
 */
#include "logon/error_codes.h"

#include <gtest/gtest.h>

#include <vector>

#include "cloud_signin/errors.h"
#include "logon/protocol/envelope.h"

namespace orra::logon {
namespace {

TEST(ErrorCodes, TheCloudSignInErrorsMapByIdentity) {
  struct Case {
    const char* name;
    base::Error err;
    int64_t code;
  };
  const std::vector<Case> cases = {
      {"no error", {}, 0},
      {"forbidden", cloud_signin::ErrUserForbidden(), 5},
      {"timeout", cloud_signin::ErrLoginRequestTimeout(), 6},
      {"wrapped timeout", base::Wrapf(cloud_signin::ErrLoginRequestTimeout(), "ctx: {}", "x"), 6},
      {"same text, other error", base::Error::New("user forbidden"), 1},
      {"anything else", base::Error::New("db locked"), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResponseWithError r;
    // success starts true, so the test shows that SetErrorCode clears it.
    r.success = true;
    r.SetErrorCode(ErrorCodeOf(c.err), "request server failed");
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.error.code, c.code);
    EXPECT_EQ(r.error.reason, "request server failed");
  }
}

}  // namespace
}  // namespace orra::logon
