#include "platform/cert_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "base/testing/temp_folder.h"
#include "platform/system_paths.h"

namespace orra::platform {
namespace {

namespace fs = std::filesystem;

using ::testing::ElementsAre;

std::string Pem(const std::string& type, const std::string& body) {
  return "-----BEGIN " + type + "-----\n" + body + "\n-----END " + type + "-----\n";
}

class CertStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "Kavolane" / "TrustedPeople");
    paths_.emplace(SystemPaths{.registry_root = root_.string()});
  }
  void TearDown() override { paths_.reset(); }
  void Add(const std::string& name, const std::string& content) {
    std::ofstream(root_ / "Kavolane" / "TrustedPeople" / name, std::ios::binary) << content;
  }

  base::testing::TempFolder temp_{"orra-certs"};
  const fs::path root_ = temp_.path();
  std::optional<ScopedSystemPathsForTesting> paths_;
};

// Each PEM block is decoded on its own: a damaged one (bad base64, no end line) costs only
// itself, blocks of other types are not certificates, and a file without PEM is one DER
// certificate. The base64 bodies decode to 00 01 02 03, de ad be ef and 04 05 06.
TEST_F(CertStoreTest, EachBlockStandsOnItsOwn) {
  Add("a.pem", Pem("CERTIFICATE", "AAECAw==") + Pem("CERTIFICATE", "!!!!") +
                   Pem("PRIVATE KEY", "AAAA") + Pem("CERTIFICATE", "3q2+7w=="));
  Add("b.der", std::string("\x30\x03\x02\x01\x05", 5));
  Add("c.pem", "-----BEGIN CERTIFICATE-----\nAAEC\n" + Pem("CERTIFICATE", "BAUG"));

  auto certs = ReadCertStore();
  ASSERT_TRUE(certs) << certs.error().Text();
  EXPECT_THAT(*certs, ElementsAre(std::string("\x00\x01\x02\x03", 4), "\xde\xad\xbe\xef",
                                  std::string("\x30\x03\x02\x01\x05", 5), "\x04\x05\x06"));
  EXPECT_EQ(ERR_peek_error(), 0u) << "skipped blocks leave no error behind";
}

}  // namespace
}  // namespace orra::platform
