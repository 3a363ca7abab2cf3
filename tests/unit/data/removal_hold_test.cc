/*
 * Tests the removal hold. SetRemovalHold writes a time under kRemovalHoldKey, GetRemovalHold reads
 * it back as Held and Since, and RemovalHoldMessage turns a hold into text. Any value present
 * under the key counts as held, even one that cannot be read.
 */
#include "data/removal_hold.h"

#include <gtest/gtest.h>

#include "records_fixture.h"

namespace vl::testing {
namespace {

class RemovalHoldTest : public RecordsTest {};

TEST_F(RemovalHoldTest, SetOutlastsAReopenAndClearEndsIt) {
  EXPECT_FALSE(GetRemovalHold(store_).Held);
  // Clearing when no hold exists succeeds, so callers need not check first.
  EXPECT_TRUE(ClearRemovalHold(store_)) << "clearing no hold is no error";

  const Time since(1714557600, 500000000, 7200);
  ASSERT_TRUE(SetRemovalHold(store_, since));
  Reopen();
  const RemovalHold hold = GetRemovalHold(store_);
  EXPECT_TRUE(hold.Held);
  // The stored time keeps only whole seconds, and its offset comes back as zero. The half second
  // and the 7200-second offset given to Set are lost.
  EXPECT_EQ(hold.Since, Time(1714557600, 0, 0));
  EXPECT_NE(RemovalHoldMessage(hold).find("removed on 2024-05-01 10:00:00 UTC"), std::string::npos)
      << RemovalHoldMessage(hold);

  ASSERT_TRUE(ClearRemovalHold(store_));
  Reopen();
  EXPECT_FALSE(GetRemovalHold(store_).Held);
}

// A damaged entry must not let runs recreate what a removal deleted.
TEST_F(RemovalHoldTest, AnUnreadableValueCountsAsHeld) {
  ASSERT_TRUE(store_.Get()->WriteKeyVal(kRemovalHoldKey, "not a time"));
  const RemovalHold hold = GetRemovalHold(store_);
  EXPECT_TRUE(hold.Held);
  // An unreadable value is still held but has a zero Since, and the message then ends at
  // "removed." with no time.
  EXPECT_TRUE(hold.Since.IsZero());
  EXPECT_NE(RemovalHoldMessage(hold).find("removed."), std::string::npos) << RemovalHoldMessage(hold);
}

}  // namespace
}  // namespace vl::testing
