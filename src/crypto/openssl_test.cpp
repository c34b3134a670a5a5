#include "crypto/openssl.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/err.h>

#include "crypto/encoding.h"
#include "crypto/rsa.h"

namespace orra::crypto {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Leaves an entry in this thread's error queue the way careless code would: a failed call
// whose error nobody read.
void LeaveStaleError() {
  ClearOpenSslErrors();
  Bio bio(BIO_new_file("/nonexistent-orra-folder/file", "r"));
  ASSERT_FALSE(bio);
  ASSERT_NE(ERR_peek_error(), 0u);
}

TEST(OpenSslErrorTest, ReportsTheFailingCallNotAnOlderEntryAndEmptiesTheQueue) {
  LeaveStaleError();
  auto key = ParsePkcs1PrivateKey("not a key");
  ASSERT_FALSE(key);
  EXPECT_THAT(key.error().Text(), Not(HasSubstr("such file")));
  EXPECT_EQ(ERR_peek_error(), 0u);

  LeaveStaleError();
  base::Error err = OpenSslError("open file");
  EXPECT_THAT(err.Text(), HasSubstr("open file: error:"));
  EXPECT_EQ(ERR_peek_error(), 0u);
  // Nothing queued: the text alone, not a made-up cause.
  EXPECT_EQ(OpenSslError("nothing queued").Text(), "nothing queued");
}

TEST(OpenSslErrorTest, AnsweredRefusalsLeaveNoEntryBehind) {
  ClearOpenSslErrors();
  EXPECT_FALSE(RsaVerifySha256("-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n",
                               "data", "signature"));
  EXPECT_EQ(ERR_peek_error(), 0u);
}

}  // namespace
}  // namespace orra::crypto
