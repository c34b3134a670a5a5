/*
 * Feeds raw JSON replies to ReadAccountAnswer and checks that only an answer with the
 * invalid-request code counts as "not offered", while empty data and unparsable text count as
 * refusals.
 */
#include "pam/first_signin.h"

#include <gtest/gtest.h>

namespace orra::pam {
namespace {

TEST(ReadAccountAnswerTest, OnlyARefusalStopsTheSignIn) {
  struct Case {
    const char* answer;
    AccountAnswer want;
  } cases[] = {
      {R"({"success":true,"data":{}})", AccountAnswer::kReady},
      {R"({"success":false,"data":{"code":2,"reason":"action not offered"}})",
       AccountAnswer::kNotOffered},
      {R"({"success":false,"data":{"code":1,"reason":"account not created"}})",
       AccountAnswer::kRefused},
      {R"({"success":false,"data":{"code":1,"reason":"not the signed-in user"}})",
       AccountAnswer::kRefused},
      {R"({"success":false,"data":{"code":4,"reason":"action requires"}})",
       AccountAnswer::kRefused},
      {R"({"success":false,"data":{}})", AccountAnswer::kRefused},
      {"not json", AccountAnswer::kRefused},
  };
  // The answer text is streamed on failure so the failing case is visible.
  for (const Case& c : cases) EXPECT_EQ(ReadAccountAnswer(c.answer), c.want) << c.answer;
}

}  // namespace
}  // namespace orra::pam
