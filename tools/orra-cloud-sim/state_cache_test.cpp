/*
 * Checks that StateCache gives an empty state while no file exists, follows each UpdateState
 * rewrite and the file's removal, and returns the very same parsed object while the file stays
 * unchanged.
 */
#include "state_cache.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/testing/temp_folder.h"

namespace orra::cloudsim {
namespace {

base::Error AddTenant(const std::string& path, const std::string& name) {
  return UpdateState(path, [&](SimState& s) -> base::Error {
    // operator[] inserts an empty tenant under this name; adding a name already present changes
    // nothing.
    s.tenants[name];
    return {};
  });
}

size_t Tenants(StateCache& cache) {
  auto state = cache.Current();
  EXPECT_TRUE(state.has_value()) << state.error().Text();
  // Falls back to 0 on error, so the failed expectation is reported instead of dereferencing an
  // error.
  return state ? (*state)->tenants.size() : 0;
}

TEST(StateCacheTest, FollowsEveryReplacementOfTheFileAndParsesAnUnchangedOneOnce) {
  const base::testing::TempFolder folder("orra-sim-state-cache");
  const std::string path = folder.path() + "/state.json";
  StateCache cache(path);
  EXPECT_EQ(Tenants(cache), 0u);  // no file yet

  ASSERT_TRUE(AddTenant(path, "t1").ok());
  EXPECT_EQ(Tenants(cache), 1u);
  auto first = cache.Current();
  auto again = cache.Current();
  ASSERT_TRUE(first && again);
  // The same pointer shows that the unchanged file was not parsed again.
  EXPECT_EQ(first->get(), again->get());

  ASSERT_TRUE(AddTenant(path, "t2").ok());
  EXPECT_EQ(Tenants(cache), 2u);

  std::filesystem::remove(path);
  EXPECT_EQ(Tenants(cache), 0u);
}

}  // namespace
}  // namespace orra::cloudsim
