/*
 * Tests the snapshot's encode and decode round trip, the skipping of malformed lines,
 * SnapshotIndex's exact, first-match lookups and FitsSnapshotField on the three characters that
 * would break a line.
 */
#include "nss/directory_snapshot.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orra::nss {
namespace {

using ::testing::ElementsAre;
using ::testing::Optional;

const SnapshotEntry kAlice{"alice", 70001, 70001, "Alice Liddell", "/home/alice", "/bin/bash"};
// kBob's gid differs from its uid and its full name is empty, so both cases are covered.
const SnapshotEntry kBob{"bob", 70002, 70010, "", "/home/bob", "/bin/sh"};

TEST(DirectorySnapshotTest, EncodedEntriesDecodeToThemselvesInOrder) {
  const std::string text = EncodeSnapshot({kAlice, kBob});
  EXPECT_EQ(text,
            "alice:70001:70001:Alice Liddell:/home/alice:/bin/bash\n"
            "bob:70002:70010::/home/bob:/bin/sh\n");
  EXPECT_THAT(DecodeSnapshot(text), ElementsAre(kAlice, kBob));
}

TEST(DirectorySnapshotTest, MalformedLinesAreSkippedAndTheRestStillAnswers) {
  // The bad lines, in order: no colons, seven fields, a negative uid, a uid over 32 bits, an empty
  // name, a space before the uid and an empty line.
  const std::string text =
      "broken line\n"
      "toomany:1:1:x:/h:/s:extra\n"
      "negative:-5:70001::/h:/s\n"
      "huge:4294967296:1::/h:/s\n"
      ":70003:70003::/h:/s\n"
      "spaces: 70004:70004::/h:/s\n"
      "\n" +
      EncodeSnapshot({kAlice}) + "bob:70002:70010::/home/bob:/bin/sh";  // no final line feed
  EXPECT_THAT(DecodeSnapshot(text), ElementsAre(kAlice, kBob));
}

TEST(DirectorySnapshotTest, LookupsMatchExactlyAndTakeTheFirstEntry) {
  // second takes kBob's uid and gid but the name alice, and comes before kBob, so lookups by 70002
  // and 70010 find it first.
  SnapshotEntry second = kBob;
  second.name = "alice";
  const std::string text = EncodeSnapshot({kAlice, second, kBob});
  const SnapshotIndex index(text);
  EXPECT_THAT(index.FindByName("alice"), Optional(kAlice));
  EXPECT_EQ(index.FindByName("Alice"), std::nullopt) << "names are matched exactly, as files does";
  EXPECT_EQ(index.FindByName("alic"), std::nullopt);
  EXPECT_EQ(index.FindByName(""), std::nullopt);
  EXPECT_THAT(index.FindByUid(70002), Optional(second));
  EXPECT_THAT(index.FindByGid(70010), Optional(second));
  EXPECT_EQ(index.FindByUid(7000), std::nullopt);
  // 70002 appears only as a uid, never as a gid.
  EXPECT_EQ(index.FindByGid(70002), std::nullopt) << "a uid is not a gid";
}

// Malformed lines never answer, and do not hide the well-formed line of the same key after them;
// a key inside another field is no match.
TEST(DirectorySnapshotTest, LookupsSkipMalformedLinesAndMatchOnlyTheirOwnField) {
  // "alice:broken" has too few fields and "alice:x:..." has a bad uid. bob's full name is "alice",
  // which must not match a name lookup.
  const std::string text = "alice:broken\nalice:x:70001::/h:/s\nbob:70002:70010:alice:/h:/s\n" +
                           EncodeSnapshot({kAlice}) + "xalice:70003:70003::/h:/s";
  const SnapshotIndex index(text);
  EXPECT_THAT(index.FindByName("alice"), Optional(kAlice));
  EXPECT_EQ(index.FindByName("lice"), std::nullopt);
  EXPECT_EQ(index.FindByName("bob")->uid, 70002u);
  EXPECT_THAT(index.FindByUid(70001), Optional(kAlice));
  EXPECT_EQ(index.FindByName("xalice")->uid, 70003u) << "a last line without a line feed";
}

TEST(DirectorySnapshotTest, FieldsThatWouldBreakALineDoNotFit) {
  EXPECT_TRUE(FitsSnapshotField("Alice Liddell, Room 4"));
  EXPECT_TRUE(FitsSnapshotField(""));
  for (std::string_view bad :
       {std::string_view("a:b"), std::string_view("a\nb"), std::string_view("a\0b", 3)}) {
    EXPECT_FALSE(FitsSnapshotField(bad)) << bad;
  }
}

}  // namespace
}  // namespace orra::nss
