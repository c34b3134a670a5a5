/*
 * Exercises the agent's four-step SRP handshake end to end: a real server listens on a Unix socket
 * in a temporary folder, backed by real random.db and verifier.db files, while FakeLoginManager
 * gives a record or an error per name and logs each request with its timeout. RawSignIn drives the
 * steps one message at a time, can spoil exactly one of them through Fault, and returns each
 * answer's raw JSON so tests compare it with kOk or Failed. Suite setup stores lena and daemon
 * once; each test's SetUp loads the cloud answers, builds a Handshake and starts an accept thread
 * that TearDown stops by closing the server. After every failure the same connection completes a
 * correct sign-in, which shows that a failed step leaves it usable.
 */
#include "logon/handshake.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/testing/error_matchers.h"
#include "cloud_signin/errors.h"
#include "core/config.h"
#include "core/testing/temp_data_folder.h"
#include "crypto/encoding.h"
#include "crypto/pbkdf2.h"
#include "logon/actions.h"
#include "logon/client/signin.h"
#include "logon/protocol/srp_client.h"
#include "logon/server.h"
#include "vault/db/random_db.h"
#include "vault/db/verifier_db.h"

namespace orra::logon {
namespace {

using ::orra::base::testing::IsOk;
using namespace std::chrono_literals;

constexpr std::string_view kPassword = "correct horse";
// Record and the stored rows both carry this metadata; its iteration count must stay 2, because
// kVerifier was derived with two iterations.
constexpr std::string_view kHashMeta = R"({"iterations":2})";
// The salt's text as the directory stores it; its leading zero digits are no salt bytes.
constexpr std::string_view kSalt = "00C0FFEE1122334455";
// v = 2^x mod N (RFC 5054 2048-bit group) for x = PBKDF2-HMAC-SHA256("correct horse",
// C0FFEE1122334455, 2 iterations, 32 bytes), computed independently with python's hashlib.
constexpr std::string_view kVerifier =
    "7FEA9628D87D018206470B695A37E1DFD811C2201EAA2E8F862662B6945E2E92C88C5EBB95554170B8C2BC38D172"
    "2A469541913B2B726E805A92FCC031DE523DA9F9B2B2BCF2CE32E9636435C81D53F6D18DA1D5AE6236CDB14CC14F"
    "48504B707B610A12A4D80C914327AD1E6D4EAB6155DB49F5F590664E895645B5AD9CE65DA24C4C78A738E69D34EA"
    "116EA1BBC55786DD8FA541AE6BFF6D42CFDBCD51D5C35821D5981DD18A8ABA5A88516C058462B4298A63F5142499"
    "A1F1FBF698862D1C4A7F87BFE6991FC6C6BC2C61A0B3BFA19CC0C39AA93ECCBCBD74F072E54683FED8B07BCD3ECE"
    "A86020F8EEB90524FCB8CE317F5FF605858DCEB1DD4EA426E7FB";

// Every record shares the same hash settings, salt and, by default, the same verifier, so any
// Active record signs in with kPassword; tests vary status to reach the step-1 status errors and
// verifier to reach the zero-verifier case.
accounts::UserCtx Record(std::string id, std::string name, std::string status = "Active",
                         std::string verifier = std::string(kVerifier)) {
  accounts::UserCtx user;
  user.UserID = std::move(id);
  user.Username = std::move(name);
  user.HashType = std::string(crypto::kHashTypePbkdf2);
  user.HashMeta = std::string(kHashMeta);
  user.SrpVerifier = std::move(verifier);
  user.SrpSalt = std::string(kSalt);
  user.UserStatus = std::move(status);
  return user;
}

// The cloud as the login manager reports it: a record or an error per name.
class FakeLoginManager : public cloud_signin::ILoginManager {
 public:
  // insert_or_assign replaces an earlier answer for the same name, so a test can override what
  // SetUp loaded.
  void Answer(const std::string& name, base::Result<accounts::UserCtx> answer) {
    std::lock_guard lock(mu_);
    answers_.insert_or_assign(name, std::move(answer));
  }
  // Every call is logged before the lookup, even for unknown names, so tests can count cloud
  // requests exactly; names with no answer fail with the login-timeout error, which is how "slow"
  // and "lena" make the cloud look unresponsive.
  base::Result<accounts::UserCtx> Request(std::string_view username,
                                          std::chrono::seconds timeout) override {
    std::lock_guard lock(mu_);
    asked_.emplace_back(username, timeout);
    // The map key must match exactly, so "LENA" finds no cloud answer even though "lena" would not
    // either.
    auto it = answers_.find(std::string(username));
    if (it == answers_.end()) return base::Fail(cloud_signin::ErrLoginRequestTimeout());
    return it->second;
  }
  void Done(const accounts::UserCtx&, bool) override {}
  // Returns a copy taken under the lock, so the test thread can compare sizes while the server
  // thread may still be appending.
  std::vector<std::pair<std::string, std::chrono::seconds>> Asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  // Request runs on the server's accept thread while the test thread calls Answer and Asked, so
  // both sides share this mutex.
  std::mutex mu_;
  std::map<std::string, base::Result<accounts::UserCtx>> answers_;
  std::vector<std::pair<std::string, std::chrono::seconds>> asked_;
};

// The ways a client can end a handshake early; each is answered by one step.
enum class Fault {
  kNone,
  kAuthDataNotRecord,
  kStep2NotJson,
  // An empty A_base64 decodes to no bytes, giving a public value A of zero, which step 2 must
  // refuse.
  kZeroA,
  // A equal to the group modulus N is zero mod N, so step 2 must refuse it just like an empty A.
  kAIsN,
  kWrongPassword,
  kStep3NotRecord,
  kStep3NotBase64,
  kStep4NotRecord,
  kRejectServerProof,
};

// Runs the handshake message by message, injecting `fault`; returns every answer's text.
std::vector<std::string> RawSignIn(Client& client, const std::string& name, Fault fault) {
  std::vector<std::string> answers;
  // Each message gets exactly one read; the helper keeps the answer text (or "" when none came)
  // and reports whether its head decoded with success set, and a false result stops the run, so
  // answers.size() equals the step that failed.
  auto send = [&](const std::string& message) {
    EXPECT_THAT(client.Write(message), IsOk());
    auto answer = client.Read();
    EXPECT_TRUE(answer && *answer) << "no answer to " << message;
    answers.push_back(answer && *answer ? **answer : "");
    auto head = base::json::Decode<ResponseWithError>(answers.back());
    return head && head->success;
  };
  // "5" is valid JSON but not an object, so step 1 cannot parse it as an authRequest.
  const std::string data =
      fault == Fault::kAuthDataNotRecord ? "5" : base::json::Encode(authRequest{name});
  if (!send(base::json::Encode(Request{"auth", base::json::Raw{data}}))) return answers;
  auto first = *base::json::Decode<authResponse>(answers.back());
  // These salt bytes feed both PasswordX and Proof, so how the server turns the salt text into
  // bytes changes both x and M.
  const std::string salt = *FromBytes64(first.s_base64);
  const std::string password = fault == Fault::kWrongPassword ? "wrong" : std::string(kPassword);
  // x uses the hash type and meta that the server returned; a wrong password yields a different x,
  // so the step-3 proof fails the challenge instead of an earlier step failing.
  const std::string x = *crypto::PasswordX(first.hash_type, first.hash_meta, password, salt);
  const srp::BigNum xn = srp::BigNumFromBytes(x);
  SrpClient srp(xn.get());

  std::string step2 = base::json::Encode(exchangePartialKeyRequest{ToBytes64(srp.PublicA())});
  // Not JSON at all, so step 2 fails to parse.
  if (fault == Fault::kStep2NotJson) step2 = "A=1";
  if (fault == Fault::kZeroA) step2 = R"({"A_base64":""})";
  if (fault == Fault::kAIsN) {
    step2 = base::json::Encode(exchangePartialKeyRequest{
        ToBytes64(srp::BytesOf(srp::srpGroup(srp::kLogonGroup)->n.get()))});
  }
  if (!send(step2)) return answers;
  auto second = *base::json::Decode<exchangePartialKeyResponse>(answers.back());

  // When Proof fails, an empty M is still sent so that step 3 answers; this is the path the
  // zero-verifier record takes to "get session key failed".
  auto proof = srp.Proof(*FromBytes64(second.B_base64), salt, first.user_id);
  std::string step3 = base::json::Encode(challengeKeyRequest{proof ? ToBytes64(*proof) : ""});
  // A JSON array instead of an object, so the step-3 record does not parse.
  if (fault == Fault::kStep3NotRecord) step3 = R"(["M_base64"])";
  // The asterisks are not base64, so decoding M fails and step 3 reports a parse failure rather
  // than a failed challenge.
  if (fault == Fault::kStep3NotBase64) step3 = R"({"M_base64":"***"})";
  if (!send(step3)) return answers;
  auto third = *base::json::Decode<challengeKeyResponse>(answers.back());

  // accepted combines the real check of the server's proof with the injected rejection; false
  // makes step 4 answer "srp validation failed".
  const bool accepted =
      srp.CheckServer(*FromBytes64(third.server_M_base64)) && fault != Fault::kRejectServerProof;
  std::string step4 = base::json::Encode(doubleCheckRequest{accepted});
  // A string value where the step-4 record expects its flag, so step 4 fails to parse.
  if (fault == Fault::kStep4NotRecord) step4 = R"({"check":"yes"})";
  if (!send(step4)) return answers;
  // The key is added only after step 4 succeeded, so the client's encryption layers stay in step
  // with the server's.
  if (auto key = srp.Key(); key) {
    EXPECT_THAT(client.AddKey(*key), IsOk());
  }
  return answers;
}

// The shared head of every successful answer without its braces, so it can be spliced into full
// texts and searched for in the answers of earlier steps.
const std::string kOk = R"("success":true,"error":{"code":0,"reason":""})";

// Builds the exact failure text for a step, with byte-string fields null and text fields empty;
// for example Failed(2, c, "x") gives
// {"success":false,"error":{"code":c,"reason":"x"},"B_base64":null}.
std::string Failed(int step, int code, std::string_view reason) {
  std::string text = R"({"success":false,"error":{"code":)" + std::to_string(code) +
                     R"(,"reason":")" + std::string(reason) + "\"}";
  switch (step) {
    case 1:
      return text + R"(,"s_base64":null,"user_id":"","hash_type":"","hash_meta":""})";
    case 2:
      return text + R"(,"B_base64":null})";
    case 3:
      return text + R"(,"server_M_base64":null})";
    // Step 4's answer carries no fields beyond success and error.
    default:
      return text + "}";
  }
}

// A real server on a Unix socket in a throw-away folder, with the real random.db and
// verifier.db there, and a fake cloud.
class HandshakeTest : public ::testing::Test {
 protected:
  // Runs once for the whole suite: the databases live in static members across tests, and the data
  // directory must exist before random_db_.Init.
  static void SetUpTestSuite() {
    folder_ = new core::testing::TempDataFolder();
    std::filesystem::create_directories(folder_->File("data"));
    ASSERT_THAT(random_db_.Init(), IsOk());
    // verifier.db is opened through db_key_ holding a fixed 32-byte key.
    std::string key(32, 'r');
    ASSERT_THAT(db_key_.Set(key), IsOk());
    ASSERT_THAT(verifier_db_.Init(db_key_), IsOk());
    // Users stored locally only: the fallback finds lena; a directory user named like the
    // machine's daemon account must never be found there.
    for (const auto& [id, name] : {std::pair{"id-lena", "lena"}, std::pair{"id-dd", "daemon"}}) {
      // Each stored user gets a random.db row and a matching verifier.db record built by Record,
      // so stored users also sign in with kPassword.
      ASSERT_THAT(
          random_db_.InsertUser({{id, name, name, false, std::string(crypto::kHashTypePbkdf2),
                                  std::string(kHashMeta), 0}}),
          IsOk());
      const auto stored = Record(id, name);
      ASSERT_THAT(verifier_db_.Current()->Insert(
                      {{stored.UserID, stored.Username, name, stored.HashType, stored.HashMeta,
                        stored.SrpVerifier, stored.SrpSalt, stored.UserStatus, 0, 0, "", "", 1}}),
                  IsOk());
    }
  }
  // Any error from Destroy is ignored; the folder is deleted last because the database files live
  // inside it.
  static void TearDownTestSuite() {
    verifier_db_.Destroy().IgnoreError();
    delete folder_;
  }

  void SetUp() override {
    // Only listed uids may connect over the pipe; Dial presents the same uid.
    ASSERT_THAT(core::SetConfig(kConfigPipeAllowedUids, std::to_string(::getuid())), IsOk());
    // cloud_ is a fresh member for each test, so its log starts empty and the counts in the tests
    // are per test.
    cloud_.Answer("alice", Record("id-alice", "alice"));
    cloud_.Answer("dora", Record("id-dora", "dora", "Disabled"));
    cloud_.Answer("sam", Record("id-sam", "sam", "Staged"));
    cloud_.Answer("pat", Record("id-pat", "pat", "PasswordPending"));
    cloud_.Answer("exp", Record("id-exp", "exp", "PasswordExpired"));
    cloud_.Answer("odd", Record("id-odd", "odd", "Weird"));
    cloud_.Answer("blank", Record("id-blank", "blank", ""));
    cloud_.Answer("active-lower", Record("id-al", "active-lower", "active"));
    // A verifier of "0" drives the zero-verifier case covered by
    // AZeroVerifierStillAnswersStepTwoWithAnEmptyB and by step 3's session-key failure.
    cloud_.Answer("zero", Record("id-zero", "zero", "Active", "0"));
    cloud_.Answer("gone", base::Fail(cloud_signin::ErrUserForbidden()));
    cloud_.Answer("broken", base::Fail(cloud_signin::ErrInternal()));
    // The directory does know root, so refusing root with no cloud request shows that the
    // system-account check runs before any lookup.
    cloud_.Answer("root", Record("id-root", "root"));  // a directory user named root
    ActionLinks deps;
    deps.flags = &flags_;
    // The master key always reports ready, which fixes the exact answer that ExpectUsable
    // compares.
    deps.masterKeyReady = [] { return true; };
    // storedUser reads the real databases and serves as the local fallback lookup.
    handshake_ = std::make_unique<Handshake>(cloud_, flags_, storedUser,
                                             [](std::string_view name) { return IsSystem(name); });
    auto server = NewServer(
        path_, MakeServerHandlers(handshake_->AsHandler(), getIpcRouteMap("approved", deps)));
    ASSERT_TRUE(server) << server.error().Text();
    server_ = std::move(*server);
    // Handles connections until Handle returns an error; TearDown closes the server first, and
    // then the join can return.
    accept_ = std::jthread([s = server_.get()] {
      while (s->Handle().ok()) {
      }
    });
  }

  void TearDown() override {
    ASSERT_THAT(server_->Close(), IsOk());
    accept_.join();
  }

  std::unique_ptr<Client> Dial() {
    // Dial waits up to 20 seconds and allows only the current uid as the peer.
    auto client = Client::Dial(path_, 20s, {::getuid()});
    EXPECT_TRUE(client) << client.error().Text();
    return client ? std::move(*client) : nullptr;
  }

  // The connection works and is encrypted as the client expects.
  static void ExpectUsable(Client& client) {
    // The call travels through every key layer the client has added, so the exact answer shows
    // both ends agree on them.
    auto answer = client.Call("check_master_key", base::json::Raw{"{}"});
    ASSERT_TRUE(answer) << answer.error().Text();
    EXPECT_EQ(*answer, R"({"success":true,"data":{"ready":true}})");
  }

  // The machine's system accounts, as the accounts layer would name them.
  static bool IsSystem(std::string_view name) { return name == "root" || name == "daemon"; }

  // Created in SetUpTestSuite before any test object exists, so path_ can be initialised from its
  // root.
  static inline core::testing::TempDataFolder* folder_ = nullptr;
  static base::Result<accounts::UserCtx> storedUser(const std::string& name) {
    return getUserInfo(random_db_, *verifier_db_.Current(), name);
  }

  static inline vault::db::randomDb random_db_;
  static inline vault::db::VerifierDbSlot verifier_db_;
  static inline vault::Protector db_key_;
  const std::string path_ = folder_->root() + "/agent.sock";
  FakeLoginManager cloud_;
  core::FlagWatcher flags_;
  std::unique_ptr<Handshake> handshake_;
  std::unique_ptr<Server> server_;
  std::jthread accept_;
};

// alice is Active in the cloud, so all four steps succeed; the check covers the step-1 salt bytes
// and a single cloud request.
TEST_F(HandshakeTest, SignInAgreesOnTheKeyAndSaltBytesDropLeadingZeros) {
  auto client = Dial();
  const auto answers = RawSignIn(*client, "alice", Fault::kNone);
  ASSERT_EQ(answers.size(), 4u);
  // The salt text's leading "00" is no byte: the client gets C0FFEE1122334455.
  EXPECT_EQ(answers[0], "{" + kOk + R"(,"s_base64":")" +
                            crypto::Base64Encode(*crypto::HexDecode("C0FFEE1122334455")) +
                            R"(","user_id":"id-alice","hash_type":"pbkdf2-sha256",)" +
                            R"("hash_meta":"{\"iterations\":2}"})");
  EXPECT_EQ(answers[3], "{" + kOk + "}");
  ExpectUsable(*client);
  ASSERT_EQ(cloud_.Asked().size(), 1u);
  // Five seconds is kDefaultLoginTimeout, and it is also the value
  // LoginTimeoutIsReadAtEveryRequest restores at its end.
  EXPECT_EQ(cloud_.Asked()[0], std::make_pair(std::string("alice"), std::chrono::seconds(5)));
}

// Every way a handshake can end early: one answer per step up to the failing one, that one with
// its code and reason and null byte strings; the connection keeps its state, so a correct
// sign-in follows on it.
TEST_F(HandshakeTest, EveryFailureAnswersOnceAndLeavesTheConnectionUsable) {
  // step is both the expected number of answers and the step that fails; cloudAsked is the number
  // of cloud requests the case itself adds.
  struct Case {
    std::string user{};
    Fault fault = Fault::kNone;
    bool verifierDbReady{};
    int step{};
    ErrorCode code{};
    std::string reason{};
    size_t cloudAsked{};
  };
  // Cases run in order on one fixture, so each one sets the verifier-db flag itself rather than
  // inheriting it from the previous case.
  const std::vector<Case> cases = {
      {.user = "alice",
       .fault = Fault::kAuthDataNotRecord,
       .verifierDbReady = false,
       .step = 1,
       .code = kCodeInvalidRequest,
       .reason = "parse request failed",
       .cloudAsked = 0},
      {.user = "guest",
       .verifierDbReady = true,
       .step = 1,
       .code = kCodeUserForbidden,
       .reason = "request server failed",
       .cloudAsked = 0},
      {.user = "GUEST",
       .verifierDbReady = true,
       .step = 1,
       .code = kCodeUserForbidden,
       .reason = "request server failed",
       .cloudAsked = 0},
      {.user = "KavoOrraiaAccount",
       .verifierDbReady = true,
       .step = 1,
       .code = kCodeUserForbidden,
       .reason = "request server failed",
       .cloudAsked = 0},
      // System accounts are refused before the cloud or the stored records are asked, though
      // the directory has a root and the stored records a daemon.
      {.user = "root",
       .verifierDbReady = false,
       .step = 1,
       .code = kCodeUserForbidden,
       .reason = "request server failed",
       .cloudAsked = 0},
      {.user = "daemon",
       .verifierDbReady = true,
       .step = 1,
       .code = kCodeUserForbidden,
       .reason = "request server failed",
       .cloudAsked = 0},
      {.user = "gone",
       .verifierDbReady = true,
       .step = 1,
       .code = kCodeUserForbidden,
       .reason = "request server failed",
       .cloudAsked = 1},
      {.user = "slow",
       .verifierDbReady = false,
       .step = 1,
       .code = kCodeLoginTimeout,
       .reason = "request server failed",
       .cloudAsked = 1},
      // Not stored either.
      {.user = "slow",
       .verifierDbReady = true,
       .step = 1,
       .code = kCodeLoginTimeout,
       .reason = "request server failed",
       .cloudAsked = 1},
      {.user = "broken",
       .verifierDbReady = true,
       .step = 1,
       .code = kCodeOther,
       .reason = "request server failed",
       .cloudAsked = 1},
      {.user = "dora",
       .verifierDbReady = false,
       .step = 1,
       .code = kCodeUserDisabled,
       .reason = "user disabled",
       .cloudAsked = 1},
      {.user = "sam",
       .verifierDbReady = false,
       .step = 1,
       .code = kCodeUserStaged,
       .reason = "user staged",
       .cloudAsked = 1},
      {.user = "pat",
       .verifierDbReady = false,
       .step = 1,
       .code = kCodePasswordPending,
       .reason = "user password pending",
       .cloudAsked = 1},
      {.user = "exp",
       .verifierDbReady = false,
       .step = 1,
       .code = kCodePasswordExpired,
       .reason = "user password expired",
       .cloudAsked = 1},
      {.user = "odd",
       .verifierDbReady = false,
       .step = 1,
       .code = kCodeUnknownStatus,
       .reason = "unknown user status (Weird)",
       .cloudAsked = 1},
      {.user = "blank",
       .verifierDbReady = false,
       .step = 1,
       .code = kCodeUnknownStatus,
       .reason = "unknown user status ()",
       .cloudAsked = 1},
      {.user = "active-lower",
       .verifierDbReady = false,
       .step = 1,
       .code = kCodeUnknownStatus,
       .reason = "unknown user status (active)",
       .cloudAsked = 1},
      {.user = "alice",
       .fault = Fault::kStep2NotJson,
       .verifierDbReady = false,
       .step = 2,
       .code = kCodeInvalidRequest,
       .reason = "parse request failed",
       .cloudAsked = 1},
      {.user = "alice",
       .fault = Fault::kZeroA,
       .verifierDbReady = false,
       .step = 2,
       .code = kCodeOther,
       .reason = "set partial key failed",
       .cloudAsked = 1},
      {.user = "alice",
       .fault = Fault::kAIsN,
       .verifierDbReady = false,
       .step = 2,
       .code = kCodeOther,
       .reason = "set partial key failed",
       .cloudAsked = 1},
      {.user = "alice",
       .fault = Fault::kStep3NotRecord,
       .verifierDbReady = false,
       .step = 3,
       .code = kCodeInvalidRequest,
       .reason = "parse request failed",
       .cloudAsked = 1},
      {.user = "alice",
       .fault = Fault::kStep3NotBase64,
       .verifierDbReady = false,
       .step = 3,
       .code = kCodeInvalidRequest,
       .reason = "parse request failed",
       .cloudAsked = 1},
      {.user = "alice",
       .fault = Fault::kWrongPassword,
       .verifierDbReady = false,
       .step = 3,
       .code = kCodeChallengeFailed,
       .reason = "challenge failed",
       .cloudAsked = 1},
      {.user = "zero",
       .verifierDbReady = false,
       .step = 3,
       .code = kCodeOther,
       .reason = "get session key failed",
       .cloudAsked = 1},
      {.user = "alice",
       .fault = Fault::kStep4NotRecord,
       .verifierDbReady = false,
       .step = 4,
       .code = kCodeInvalidRequest,
       .reason = "parse request failed",
       .cloudAsked = 1},
      {.user = "alice",
       .fault = Fault::kRejectServerProof,
       .verifierDbReady = false,
       .step = 4,
       .code = kCodeOther,
       .reason = "srp validation failed",
       .cloudAsked = 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user + " fault " + std::to_string(static_cast<int>(c.fault)));
    if (c.verifierDbReady) {
      // The flag decides whether a missing cloud record may fall back to the stored records, which
      // is why the two "slow" cases differ only in it.
      flags_.Set({core::FlagVerifierDbReady});
    } else {
      flags_.Unset({core::FlagVerifierDbReady});
    }
    // Counting relative to the current log isolates each case from the requests made by the
    // previous cases and the sign-ins that follow them.
    const size_t askedBefore = cloud_.Asked().size();
    auto client = Dial();
    ASSERT_TRUE(client);
    const auto answers = RawSignIn(*client, c.user, c.fault);
    ASSERT_EQ(answers.size(), static_cast<size_t>(c.step));
    // Every answer before the failing one must carry the success head.
    for (int i = 0; i + 1 < c.step; ++i) EXPECT_NE(answers[i].find(kOk), std::string::npos);
    EXPECT_EQ(answers.back(), Failed(c.step, c.code, c.reason));
    EXPECT_EQ(cloud_.Asked().size() - askedBefore, c.cloudAsked);

    // A correct sign-in on the same connection after the failure shows that no half-finished
    // handshake state blocks it.
    auto again = SignIn(*client, "alice", kPassword);
    ASSERT_TRUE(again) << again.error().Text();
    EXPECT_TRUE(again->success) << again->reason;
    ExpectUsable(*client);
  }
}

// Step 2 still succeeds and returns an empty B for a zero verifier; the handshake ends at step 3,
// which is why three answers come back.
TEST_F(HandshakeTest, AZeroVerifierStillAnswersStepTwoWithAnEmptyB) {
  auto client = Dial();
  const auto answers = RawSignIn(*client, "zero", Fault::kNone);
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[1], "{" + kOk + R"(,"B_base64":""})");
}

// lena exists only in the stored records and the cloud has no answer for her; without the flag the
// sign-in reports a login timeout, and with it "LENA" still finds id-lena, so the local lookup
// ignores case.
TEST_F(HandshakeTest, CloudDownUsesTheStoredRecordsOnlyWhenTheVerifierDbIsReady) {
  auto client = Dial();
  flags_.Unset({core::FlagVerifierDbReady});
  auto refused = SignIn(*client, "lena", kPassword);
  ASSERT_TRUE(refused) << refused.error().Text();
  EXPECT_EQ(refused->code, kCodeLoginTimeout);

  flags_.Set({core::FlagVerifierDbReady});
  auto local = SignIn(*client, "LENA", kPassword);
  ASSERT_TRUE(local) << local.error().Text();
  EXPECT_TRUE(local->success) << local->reason;
  EXPECT_EQ(local->user_id, "id-lena");
  ExpectUsable(*client);
}

// The timeout comes from the config on each request, so two sign-ins with different settings log
// 17 and 2 seconds; restoring "5" keeps other tests at the default.
TEST_F(HandshakeTest, LoginTimeoutIsReadAtEveryRequest) {
  auto client = Dial();
  ASSERT_THAT(core::SetConfig(core::kConfigLoginTimeout, "17"), IsOk());
  ASSERT_TRUE(SignIn(*client, "alice", kPassword));
  ASSERT_THAT(core::SetConfig(core::kConfigLoginTimeout, "2"), IsOk());
  ASSERT_TRUE(SignIn(*client, "alice", kPassword));
  ASSERT_THAT(core::SetConfig(core::kConfigLoginTimeout, "5"), IsOk());
  const auto asked = cloud_.Asked();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].second, 17s);
  EXPECT_EQ(asked[1].second, 2s);
}

// A second sign-in on an authenticated connection runs inside the first key and adds a second
// layer: the client, which now encrypts with both keys, is still understood.
TEST_F(HandshakeTest, SecondSignInAddsAnInnerEncryptionLayer) {
  // The second sign-in runs inside the first key and adds another layer; ExpectUsable passes only
  // if both ends stack the layers the same way.
  auto client = Dial();
  auto first = SignIn(*client, "alice", kPassword);
  ASSERT_TRUE(first && first->success);
  auto second = SignIn(*client, "alice", kPassword);
  ASSERT_TRUE(second) << second.error().Text();
  ASSERT_TRUE(second->success) << second->reason;
  ExpectUsable(*client);
}

// An unknown hash type makes SignIn return an error whose text names the type, rather than an
// answer with success false.
TEST_F(HandshakeTest, UnknownPasswordSchemeIsAClearErrorAndTheConnectionStaysUsable) {
  auto odd = Record("id-x", "xavier");
  odd.HashType = "argon9";
  cloud_.Answer("xavier", odd);
  auto client = Dial();
  auto outcome = SignIn(*client, "xavier", kPassword);
  ASSERT_FALSE(outcome);
  EXPECT_NE(outcome.error().Text().find("unknown hash type argon9"), std::string::npos)
      << outcome.error().Text();
  // The same connection still completes a normal sign-in after that error.
  auto again = SignIn(*client, "alice", kPassword);
  ASSERT_TRUE(again && again->success);
  ExpectUsable(*client);
}

}  // namespace
}  // namespace orra::logon
