/*
 * Checks the simulated directory's lookups and bulk generation on tenants held in memory. The
 * first test covers name matching in any letter case, including a non-ASCII name, exact id
 * matching, device limits and license flags. The second generates ten thousand users twice to show
 * replacement, then asks for all of them by upper-case name in one request.
 */
#include "directory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"

namespace orra::cloudsim {
namespace {

using ::testing::ElementsAre;

// A user with only id and username set; all other fields keep their defaults.
SimUser User(std::string id, std::string name) {
  SimUser u;
  u.id = std::move(id);
  u.username = std::move(name);
  return u;
}

TEST(SimDirectoryTest, AnswersByIdAndByNameInAnyCase) {
  SimTenant tenant;
  tenant.users = {User("u1", "Ärger"), User("u2", "bob"), User("u3", "carol")};
  // bob is limited to another device, so a request from THIS-DEVICE gets him back as forbidden.
  tenant.users[1].devices = std::vector<std::string>{"OTHER-DEVICE"};
  tenant.licenses = {"u1"};

  auto byName = AnswerUsers(tenant, "THIS-DEVICE",
                            {{{"äRGER", 0}, {"BOB", 0}, {"CAROL", 0}, {"dave", 0}}, "Username"});
  EXPECT_EQ(base::json::Encode(byName.notFound), R"(["dave"])");
  // The not-found and forbidden lists repeat each entry as it was asked, not as it is stored.
  EXPECT_EQ(base::json::Encode(byName.forbidden), R"(["BOB"])");
  ASSERT_EQ(byName.users.size(), 2u);
  EXPECT_EQ(byName.users[0].id, "u1");
  EXPECT_TRUE(byName.users[0].license);
  EXPECT_EQ(byName.users[1].id, "u3");
  EXPECT_FALSE(byName.users[1].license);
  EXPECT_EQ(byName.idType, "Username");

  // Ids compare byte for byte.
  auto byId = AnswerUsers(tenant, "THIS-DEVICE", {{{"U1", 0}, {"u3", 4}}, "ID"});
  EXPECT_THAT(byId.notFound, ElementsAre("U1"));
  ASSERT_EQ(byId.users.size(), 1u);
  EXPECT_EQ(byId.users[0].username, "carol");
}

TEST(SimDirectoryTest, GeneratesALargeLicensedDirectoryAndAnswersItWhole) {
  SimTenant tenant;
  ASSERT_TRUE(GenerateUsers(tenant, "user", 10000, true).ok());
  ASSERT_TRUE(GenerateUsers(tenant, "user", 10000, true).ok());  // replaces, never doubles
  ASSERT_EQ(tenant.users.size(), 10000u);
  // The license list does not double either, because the second run produces the same ids.
  EXPECT_EQ(tenant.licenses.size(), 10000u);
  cloud::protocol::GetUsers request{{}, "Username"};
  // Upper-case names exercise case folding across the whole index.
  for (int n = 0; n < 10000; ++n) request.users.push_back({"USER" + std::to_string(n), 0});
  auto answer = AnswerUsers(tenant, "D", request);
  ASSERT_EQ(answer.users.size(), 10000u);
  EXPECT_EQ(answer.users[9999].id, "user-id-9999");
  EXPECT_TRUE(answer.users[9999].license);

  // Unlicensed guests add users but no licenses.
  ASSERT_TRUE(GenerateUsers(tenant, "guest", 2, false).ok());
  EXPECT_EQ(tenant.users.size(), 10002u);
  EXPECT_EQ(tenant.licenses.size(), 10000u);
}

}  // namespace
}  // namespace orra::cloudsim
