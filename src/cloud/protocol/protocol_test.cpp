/*
 * Pins the protocol's wire form. EncodeMessage envelopes must match the expected JSON byte for
 * byte. Decoding must match keys without case and refuse wrong types. Every payload record must
 * survive an encode and decode round trip, and both DecodeMessage overloads must return the
 * payload bytes exactly as received. Most tests run tables of named cases and print the name on
 * failure.
 */
#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "base/json.h"
#include "cloud/protocol/channels.h"
#include "cloud/protocol/message.h"
#include "cloud/protocol/payloads.h"

namespace orra::cloud::protocol {
namespace {

// Encodes one envelope and records a failure, without aborting, when encoding fails. The empty
// string it then returns makes the case's byte comparison fail as well, naming the case.
template <typename T>
std::string Envelope(std::string_view channel, const T& payload) {
  base::Result<std::string> text = EncodeMessage(channel, payload);
  EXPECT_TRUE(text) << text.error().Text();
  return text.value_or("");
}

TEST(ProtocolEncode, EnvelopesAreByteExact) {
  // Given in Fields() order. The expected keys below are not alphabetical, so the case fails if
  // encoding sorts keys.
  SystemInfo info{"Windows",   "pc-1",    "1.0.0-00262", "0.3.46",     "Intel(R) Core", 4,      8,
                  17179869184, "4C4C-44", "SN1",         "Windows 11", "10.0.22631",    "amd64"};
  // Every case encodes while the array is built, so an encoding failure is reported from Envelope
  // before the comparison loop runs.
  const struct {
    std::string name;
    std::string got;
    std::string want;
  } cases[] = {
      {"device status request", Envelope(kChannelDeviceStatus, GetDeviceStatus{}),
       R"({"channel":"deviceStatus","data":{}})"},
      {"master key request", Envelope(kChannelDeviceMetaKey, GetDeviceMetaKey{}),
       R"({"channel":"deviceMetaKey","data":{}})"},
      {"user request", Envelope(kChannelUser, GetUsers{{{"alice", 0}, {"u-2", 7}}, "ID"}),
       R"({"channel":"user","data":{"users":[{"id":"alice","version":0},{"id":"u-2","version":7}],"idType":"ID"}})"},
      {"system info keeps table order", Envelope(kChannelSystemInfo, info),
       R"({"channel":"systemInfo","data":{"platform":"Windows","hostname":"pc-1",)"
       R"("agentVersion":"1.0.0-00262","agentApiVersion":"0.3.46","cpuBrand":"Intel(R) Core",)"
       R"("cpuPhysicalCores":4,"cpuLogicalCores":8,"memory":17179869184,"uuid":"4C4C-44",)"
       R"("serialNumber":"SN1","os":"Windows 11","osVersion":"10.0.22631","arch":"amd64"}})"},
      {"system status",
       Envelope(kChannelSystemStatus, SystemStatus{1700000000, 500, 200, true, "10.0.0.2"}),
       R"({"channel":"systemStatus","data":{"uptime":1700000000,"storageTotal":500,)"
       R"("storageUsage":200,"diskEncrypted":true,"primaryIp":"10.0.0.2"}})"},
      {"log line with html characters",
       Envelope(kChannelDeviceLog, DeviceLogMessage{"service.log", {{"a<b>&c", "x"}}}),
       R"({"channel":"deviceLog","data":{"file":"service.log","logs":["a\u003cb\u003e\u0026c","x"]}})"},
      {"absent list is null", Envelope(kChannelDeviceLog, DeviceLogMessage{"service.log", {}}),
       R"({"channel":"deviceLog","data":{"file":"service.log","logs":null}})"},
      {"activity list",
       Envelope(kChannelLog, std::vector<ActivityMessage>{{"info", -1, "bob", "signed in"}}),
       R"({"channel":"log","data":[{"level":"info","timestamp":-1,"actor":"bob","event":"signed in"}]})"},
      {"string escapes",
       Envelope(kChannelLog,
                std::vector<ActivityMessage>{
                    {"info", 0, "q\"\\\n\t\x01", "\xe2\x80\xa8|\xe2\x80\xa9|\xff|\xc3\xa9"}}),
       R"({"channel":"log","data":[{"level":"info","timestamp":0,"actor":"q\"\\\n\t\u0001",)"
       R"("event":"\u2028|\u2029|\ufffd|)"
       "\xc3\xa9"
       R"("}]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(ProtocolEncode, IdentityRecordKeysInOrder) {
  // The identity record is encoded bare, with no channel envelope around it.
  EXPECT_EQ(base::json::Encode(WebsocketClientInfo{"acme", "device", "U-1"}),
            R"({"tenant":"acme","role":"device","uuid":"U-1"})");
}

TEST(ProtocolEncode, RawPayloadIsCompactedOrRefused) {
  EXPECT_EQ(Envelope(kChannelCommand, base::json::Raw{"{ \"a\" : [1, \"<x>\"] }"}),
            R"({"channel":"command","data":{"a":[1,"\u003cx\u003e"]}})");
  // An empty Raw stands for a null payload rather than being refused.
  EXPECT_EQ(Envelope(kChannelCommand, base::json::Raw{}), R"({"channel":"command","data":null})");
  // Text that is not JSON makes EncodeMessage fail instead of producing a broken envelope.
  EXPECT_FALSE(EncodeMessage(kChannelCommand, base::json::Raw{"{oops"}));
}

TEST(ProtocolDecode, UserAnswerMatchesKeysWithoutCase) {
  // The keys differ in case from the Fields() tables (NotFound, FORBIDDEN, idtype, userName). An
  // unknown key with an object value is skipped, and a null list decodes as empty.
  auto infos = base::json::Decode<UserInfos>(
      R"({"NotFound":["ghost"],"FORBIDDEN":null,"idtype":"Username","extra":{"x":1},)"
      R"("users":[{"id":"u1","userName":"alice","displayName":"Alice A","hashType":"srp",)"
      R"("hashMeta":"m","srpVerifier":"ab","srpSalt":"cd","userStatus":"Active","uid":1001,)"
      R"("gid":-5,"totpKey":"t","privilege":"admin","version":9,"license":true}]})");
  ASSERT_TRUE(infos) << infos.error().Text();
  EXPECT_EQ(infos->notFound, std::vector<std::string>{"ghost"});
  EXPECT_TRUE(infos->forbidden.empty());
  EXPECT_EQ(infos->idType, "Username");
  ASSERT_EQ(infos->users.size(), 1u);
  EXPECT_EQ(infos->users[0], (UserInfo{"u1", "alice", "Alice A", "srp", "m", "ab", "cd", "Active",
                                       1001, -5, "t", "admin", 9, true}));
}

// Each case must fail. Integers need no fraction or exponent and must fit the member's width
// (int32 up to 2147483647, int64 up to 9223372036854775807). Lists, bools and the record itself
// must have the right JSON type.
TEST(ProtocolDecode, WrongTypesFailTheWholeRecord) {
  const struct {
    std::string name;
    bool ok;
  } cases[] = {
      {"code as text", static_cast<bool>(base::json::Decode<ErrorMessage>(R"({"code":"3"})"))},
      {"code with fraction",
       static_cast<bool>(base::json::Decode<ErrorMessage>(R"({"code":3.0})"))},
      {"code with exponent",
       static_cast<bool>(base::json::Decode<ErrorMessage>(R"({"code":3e0})"))},
      {"int32 overflow",
       static_cast<bool>(base::json::Decode<SystemInfo>(R"({"cpuLogicalCores":2147483648})"))},
      {"int64 overflow",
       static_cast<bool>(base::json::Decode<UserInfo>(R"({"version":9223372036854775808})"))},
      {"list of wrong items",
       static_cast<bool>(base::json::Decode<LicenseChangedMessage>(R"({"assigned_list":[1]})"))},
      {"string as bool", static_cast<bool>(base::json::Decode<UserInfo>(R"({"license":"true"})"))},
      {"not an object", static_cast<bool>(base::json::Decode<DeviceStatusMessage>(R"(["x"])"))},
      {"not JSON", static_cast<bool>(base::json::Decode<NotifyDeviceMessage>("remove"))},
  };
  for (const auto& c : cases) EXPECT_FALSE(c.ok) << c.name;
  // Null for a string member is not a type error; it leaves the member empty.
  auto error = base::json::Decode<ErrorMessage>(R"({"code":3,"message":null})");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, 3);
  EXPECT_EQ(error->message, "");
}

// Every record survives its own encoding; catches a key listed twice or a member mixed up.
TEST(ProtocolDecode, EveryRecordRoundTrips) {
  // One sample per record type, with GetSingleUser and UserInfo nested inside their lists. Values
  // differ from the defaults, so a swapped or dropped member shows up as a mismatch.
  const auto samples = std::make_tuple(
      GetDeviceMetaKey{}, GetDeviceStatus{},
      SystemInfo{"Windows", "h", "v", "a", "c", 1, 2, 3, "u", "s", "o", "ov", "amd64"},
      SystemStatus{1, 2, 3, true, "ip"}, GetUsers{{{"i", 4}}, "ID"},
      ActivityMessage{"error", 5, "a", "e"}, DeviceLogMessage{"f", {{"l"}}},
      WebsocketClientInfo{"t", "device", "u"}, DeviceMetaKeyMessage{"k"},
      DeviceStatusMessage{"updated"}, NotifyDeviceMessage{"fullsync"},
      UserInfos{{"n"},
                {"f"},
                {{"i", "u", "d", "ht", "hm", "v", "s", "Active", 1, 2, "t", "p", 3, true}},
                "ID"},
      UserChangeMessage{"i", "u", "e", "m", 6}, GroupChangeMessage{"e", "m", 7},
      LicenseChangedMessage{{"a"}, {"b", "c"}}, ErrorMessage{4, "m", 8},
      CommandMessage{"u", "s", "a", 9}, DeviceUpgrade{"1", "2", "3", "4", "https://x/p.deb", "ab"});
  // The fold expression runs the inner lambda once per tuple element, so each type is checked with
  // its own Decode<T>. A failed ASSERT_TRUE leaves only that element's lambda, and the remaining
  // samples are still checked.
  std::apply(
      [](const auto&... sample) {
        (
            [&] {
              using T = std::decay_t<decltype(sample)>;
              auto back = base::json::Decode<T>(base::json::Encode(sample));
              ASSERT_TRUE(back) << T::kName << ": " << back.error().Text();
              EXPECT_EQ(*back, sample) << T::kName;
            }(),
            ...);
      },
      samples);
}

// Both forms of DecodeMessage agree, and a parsed payload, when given, is the parse of the
// very bytes a handler gets.
TEST(ProtocolDecode, EnvelopeKeepsPayloadBytes) {
  // Each case gives an envelope text, the channel and payload bytes both overloads must return,
  // and whether the parsing overload must also hand back the parsed payload.
  const struct {
    std::string text;
    std::string channel;
    std::string data;
    bool parsed;  // one key names the payload
  } cases[] = {
      {R"({"channel":"user","data": {"z":1, "a":"\u00e9<"} })", "user", R"({"z":1, "a":"\u00e9<"})",
       true},
      {R"({"Data":[1,2],"CHANNEL":"log"})", "log", "[1,2]", true},
      {R"({"channel":"error","data":{"x":1},"data":{"code":3}})", "error", R"({"code":3})", true},
      {R"({"channel":"user","DATA":{"code":3},"data":{"x":1}})", "user", R"({"x":1})", false},
      {R"({"channel":"user","data":{"x":1},"dAtA":{"code":3}})", "user", R"({"code":3})", false},
      {R"({"channel":"error","data":null})", "error", "null", true},
      {R"({"channel":"error"})", "error", "", false},
      {"null", "", "", false},
  };
  for (const auto& c : cases) {
    // Starts from a stale value, so the check below shows that the parsing overload clears payload
    // whenever it yields nothing.
    std::optional<nlohmann::json> payload = nlohmann::json("left over");
    // Both overloads run on the same text and must agree. Whitespace inside the payload, as in the
    // first case, is kept in the bytes.
    for (auto message : {DecodeMessage(c.text), DecodeMessage(c.text, payload)}) {
      ASSERT_TRUE(message) << c.text << ": " << message.error().Text();
      EXPECT_EQ(message->channel, c.channel) << c.text;
      EXPECT_EQ(message->data.text, c.data) << c.text;
    }
    // When several keys name the payload, the later one supplies the bytes. An exact repeat still
    // parses, but keys that differ only in case leave payload empty. Without a data key the bytes
    // are empty, and the bare text null gives an empty channel.
    ASSERT_EQ(payload.has_value(), c.parsed) << c.text;
    if (c.parsed) {
      EXPECT_EQ(*payload, nlohmann::json::parse(c.data)) << c.text;
    }
  }
  // A refused envelope gives the text a decoding of the whole record gives.
  for (std::string bad : {"", "not json", "[1]", R"({"channel":5,"data":{}})", R"({"channel":"a")",
                          R"({"channel":"a","data":{"x":})", R"({"channel":"a","data":[1,}")"}) {
    // Empty text, text that is not JSON, a non-object, a non-string channel or cut-off text must
    // fail with the same error text that decoding a whole Message gives.
    std::optional<nlohmann::json> payload;
    for (auto message : {DecodeMessage(bad), DecodeMessage(bad, payload)}) {
      ASSERT_FALSE(message) << bad;
      EXPECT_EQ(message.error().Text(), base::json::Decode<Message>(bad).error().Text()) << bad;
    }
  }
}

}  // namespace
}  // namespace orra::cloud::protocol
