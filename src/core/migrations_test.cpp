/*
 * Exercises Update against version files in a throw-away data folder, using a ConfigUpdater whose
 * steps are replaced by recording ones, a plain ConfigUpdater, and a VerifierdbUpdater. Each case
 * writes the stored version and runs Update once. It then checks the returned error, the version
 * left in the file, and how many steps ran.
 */
#include "core/migrations.h"

#include <gtest/gtest.h>

#include "base/testing/error_matchers.h"
#include "core/testing/temp_data_folder.h"

namespace orra::core {
namespace {

using ::orra::base::testing::IsOk;

using testing::TempDataFolder;

// Records the steps it runs; Updater_2_3 may be told to fail.
struct RecordingConfigUpdater : ConfigUpdater {
  // Replaces each of the three named steps with one that records its name before returning. With
  // fail_2_3 set, the 2-to-3 step records itself and then fails, so a failing step still counts in
  // `ran`.
  explicit RecordingConfigUpdater(bool fail_2_3 = false) {
    for (const char* name : {"Updater_1_2", "Updater_2_3", "Updater_3_4"}) {
      SetStep(name, [this, name, fail_2_3] {
        ran.emplace_back(name);
        if (fail_2_3 && std::string(name) == "Updater_2_3") return base::Error::New("no key2");
        return base::Error();
      });
    }
  }
  std::vector<std::string> ran;
};

TEST(Update, RunsTheChainInOrderAndRecordsTheVersion) {
  TempDataFolder folder;
  folder.Write("config_version", "1");
  RecordingConfigUpdater updater;
  ASSERT_THAT(Update(updater), IsOk());
  EXPECT_EQ(updater.ran, (std::vector<std::string>{"Updater_1_2", "Updater_2_3", "Updater_3_4"}));
  EXPECT_EQ(folder.Read("config_version"), "4");
}

TEST(Update, OutcomesByStoredVersion) {
  const struct {
    const char* stored;  // nullptr: no file
    bool fail_2_3;
    base::Error want;  // success, a sentinel, or any error (Error::New below)
    const char* left;  // version file afterwards
    size_t steps;
  } cases[] = {
      {"4", false, {}, "4", 0},
      {"3", false, {}, "4", 1},
      {"5", false, ErrUpdaterFindNoPath(), "5", 0},
      {"0", false, ErrUpdaterFindNoPath(), "0", 0},
      {"2", true, ErrUpdateEdgeFailed(), "2", 1},
  };
  // Stored "3" runs only the 3-to-4 step. "5" and "0" lie outside the chain, so no step runs and
  // the file is untouched. From "2" with the failing step, one step runs and the file still says
  // "2".
  for (const auto& c : cases) {
    TempDataFolder folder;
    folder.Write("config_version", c.stored);
    RecordingConfigUpdater updater(c.fail_2_3);
    const base::Error err = Update(updater);
    // A failing `want` is a sentinel matched with Is; a default Error asks for success.
    EXPECT_TRUE(c.want.failed() ? err.Is(c.want) : err.ok()) << c.stored << ": " << err.Text();
    EXPECT_EQ(folder.Read("config_version"), c.left) << c.stored;
    EXPECT_EQ(updater.ran.size(), c.steps) << c.stored;
  }
}

TEST(Update, MissingStepIsReported) {
  TempDataFolder folder;
  folder.Write("config_version", "2");
  ConfigUpdater plain;  // only the key-free step exists
  EXPECT_TRUE(Update(plain).Is(ErrNoCorrespondingEdgeFunction()));
  EXPECT_EQ(folder.Read("config_version"), "2");
}

TEST(Update, MalformedOrMissingConfigVersionFails) {
  // A trailing newline, an empty file and a non-number all count as malformed.
  for (const char* content : {"3\n", "", "four"}) {
    TempDataFolder folder;
    folder.Write("config_version", content);
    ConfigUpdater updater;
    EXPECT_TRUE(Update(updater).failed()) << '"' << content << '"';
  }
  TempDataFolder folder;
  ConfigUpdater updater;
  EXPECT_TRUE(Update(updater).failed()) << "missing file";
}

TEST(Update, VerifierVersionMissingMeansCurrent) {
  TempDataFolder folder;
  VerifierdbUpdater updater;
  ASSERT_THAT(Update(updater), IsOk());
  // Unlike config_version, a missing verifierdb_version is taken as current, so Update succeeds
  // and writes nothing; from "1" it moves to "2".
  EXPECT_FALSE(folder.Read("verifierdb_version").size()) << "nothing written";
  folder.Write("verifierdb_version", "1");
  ASSERT_THAT(Update(updater), IsOk());
  EXPECT_EQ(folder.Read("verifierdb_version"), "2");
}

}  // namespace
}  // namespace orra::core
