/*
 * Checks the exact JSON the envelope helpers write, using a Recorder channel that keeps every
 * message. It also checks how Request decodes from text: key case, missing and extra keys,
 * malformed input and deep nesting.
 */
#include "logon/protocol/envelope.h"

#include <gtest/gtest.h>

#include <vector>

namespace orra::logon {
namespace {

class Recorder : public IChannel {
 public:
  base::Result<std::optional<std::string>> Read() override { return std::optional<std::string>(); }
  base::Error Write(std::string_view m) override {
    written.emplace_back(m);
    return {};
  }
  std::vector<std::string> written;
};

// An answer of an authentication step: its own fields follow success and error.
struct StepAnswer : ResponseWithError {
  std::string user_id;
  static constexpr auto Fields() {
    // Appending to the base tuple makes user_id encode after success and error.
    return std::tuple_cat(ResponseWithError::Fields(),
                          std::make_tuple(base::Field("user_id", &StepAnswer::user_id)));
  }
};

TEST(Envelope, WireForms) {
  Recorder channel;
  responseError(channel, kCodeActionRequires, "action requires");
  StepAnswer answer;
  answer.success = true;
  answer.user_id = "u<1>";
  responseClient(answer, channel);
  // SetErrorCode leaves user_id untouched, so the third message still carries it.
  answer.SetErrorCode(kCodeChallengeFailed, "challenge failed");
  responseClient(answer, channel);
  Response ok;
  // Encoding an ErrorResult with success true gives the data form of a successful Response.
  ok.SetData(true, ErrorResult{0, ""});
  responseClient(ok, channel);

  EXPECT_EQ(
      channel.written,
      (std::vector<std::string>{
          R"({"success":false,"data":{"code":4,"reason":"action requires"}})",
          R"({"success":true,"error":{"code":0,"reason":""},"user_id":"u\u003c1\u003e"})",
          R"({"success":false,"error":{"code":3,"reason":"challenge failed"},"user_id":"u\u003c1\u003e"})",
          R"({"success":true,"data":{"code":0,"reason":""}})"}));
}

TEST(Envelope, RequestDecoding) {
  struct Case {
    const char* text;
    bool ok;
    const char* action;
    const char* data;  // raw data text kept for the handler
  };
  for (const Case& c : {
           Case{R"({"action":"check_login","data":{"process_id":7}})", true, "check_login",
                R"({"process_id":7})"},
           Case{R"({"ACTION":"x","Data":[1, 2]})", true, "x", "[1,2]"},
           Case{R"({"action":"x"})", true, "x", ""},
           Case{R"({"action":"x","data":null})", true, "x", "null"},
           Case{R"({"action":"x","extra":1})", true, "x", ""},
           Case{R"({"action":5})", false, "", ""},
           Case{R"([])", false, "", ""},
           Case{"", false, "", ""},
           Case{R"({"action":"x")", false, "", ""},
       }) {
    SCOPED_TRACE(c.text);
    auto r = base::json::Decode<Request>(c.text);
    ASSERT_EQ(bool(r), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(r->action, c.action);
    EXPECT_EQ(r->data.text, c.data);
  }
  // A frame-sized request nested past the decoder's depth is refused, not walked to a stack
  // overflow.
  const std::string deep =
      R"({"action":"x","data":)" + std::string(32000, '[') + std::string(32000, ']') + "}";
  EXPECT_FALSE(base::json::Decode<Request>(deep));
}

}  // namespace
}  // namespace orra::logon
