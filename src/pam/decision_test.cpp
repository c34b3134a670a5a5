/*
 * Checks that Decide maps every agent answer to the expected PAM result, decides correctly whether
 * the person is told anything, and sets the disabled flag only for code 8. It also checks that an
 * unreachable agent stays silent and that only the module's own wording reaches the person.
 */
#include "pam/decision.h"

#include <gtest/gtest.h>
#include <security/_pam_types.h>

namespace orra::pam {
namespace {

// Every refusal carries the agent reason "reason", so a later test can check that this text never
// leaks into a message.
logon::SignInOutcome refusedAt(int step, int64_t code) {
  return logon::SignInOutcome{false, step, code, "reason", ""};
}

TEST(DecideTest, MapsEveryAgentAnswerToWhatAdministratorsExpect) {
  struct Case {
    const char* what;
    logon::SignInOutcome outcome;
    int pam_result;
    bool tellsThePerson;
    bool disabled;
  };
  // The table also covers codes 2 and 4, which Decide does not name and so sends to its default
  // branch. Code 1 is tried on each side of the step boundary.
  const Case cases[] = {
      {"signed in", {true, 4, 0, "", "id-1"}, PAM_SUCCESS, false, false},
      {"wrong password", refusedAt(3, 3), PAM_AUTH_ERR, false, false},
      {"unknown or forbidden user", refusedAt(1, 5), PAM_USER_UNKNOWN, false, false},
      {"cloud timed out, no local record", refusedAt(1, 6), PAM_AUTHINFO_UNAVAIL, false, false},
      {"unknown user status", refusedAt(1, 7), PAM_AUTH_ERR, true, false},
      {"disabled", refusedAt(1, 8), PAM_AUTH_ERR, true, true},
      {"staged", refusedAt(1, 9), PAM_AUTH_ERR, true, false},
      {"password pending", refusedAt(1, 10), PAM_AUTH_ERR, true, false},
      {"password expired", refusedAt(1, 11), PAM_AUTH_ERR, true, false},
      {"no session key (verifier 0)", refusedAt(3, 1), PAM_AUTH_ERR, false, false},
      {"agent's proof rejected", refusedAt(4, 1), PAM_AUTH_ERR, false, false},
      {"agent failed before the proofs", refusedAt(2, 1), PAM_AUTHINFO_UNAVAIL, false, false},
      {"agent could not parse a step", refusedAt(2, 2), PAM_AUTHINFO_UNAVAIL, false, false},
      {"action not offered", refusedAt(1, 4), PAM_AUTHINFO_UNAVAIL, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Decision decision = Decide(c.outcome);
    EXPECT_EQ(decision.pam_result, c.pam_result);
    // A message is shown exactly when the person is meant to be told something.
    EXPECT_EQ(!decision.message.empty(), c.tellsThePerson) << decision.message;
    EXPECT_EQ(decision.disabled, c.disabled);
    // Every answer, success included, must leave a reason for the log.
    EXPECT_FALSE(decision.reason.empty());
  }
}

TEST(DecideTest, AnUnreachableAgentLetsTheNextModuleTry) {
  // A failed Result takes the transport-error branch, and its text must survive into the log
  // reason.
  const Decision decision = Decide(base::Fail(base::Error::New("connect: No such file")));
  EXPECT_EQ(decision.pam_result, PAM_AUTHINFO_UNAVAIL);
  EXPECT_TRUE(decision.message.empty());
  EXPECT_NE(decision.reason.find("connect: No such file"), std::string::npos);
}

TEST(DecideTest, ThePersonIsToldWhatToDoWithoutTheAgentsWording) {
  EXPECT_NE(Decide(refusedAt(1, 11)).message.find("Change it in the directory"), std::string::npos);
  EXPECT_NE(Decide(refusedAt(1, 8)).message.find("administrator"), std::string::npos);
  // The agent's own reason text must not reach the person.
  EXPECT_EQ(Decide(refusedAt(1, 8)).message.find("reason"), std::string::npos);
}

}  // namespace
}  // namespace orra::pam
