/*
 * Checks that a UUID survives being written and parsed in either letter case, and that parsing
 * refuses other layouts.
 */
#include "talvenor/foundation/uuid.h"

#include <gtest/gtest.h>

namespace talvenor {
namespace {

TEST(UUIDTest, RoundTripsThroughEitherCase) {
  const UUID id = UUID::random();
  EXPECT_EQ(UUID::parse(id.string()), id);
  EXPECT_EQ(UUID::parse(id.lowercaseString()), id);
  EXPECT_NE(UUID::random(), id);
}

TEST(UUIDTest, FormsDifferOnlyInCase) {
  const auto id = UUID::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
  // Stops the test here when parsing fails, since the lines below dereference the result.
  ASSERT_TRUE(id);
  EXPECT_EQ(id->string(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
  EXPECT_EQ(id->lowercaseString(), "e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
}

TEST(UUIDTest, RejectsEverythingButTheHyphenatedForm) {
  // The first four texts have the wrong length (0, 32, 35 and 37 characters); the last four have
  // the right 36, so a length check alone would accept them.
  for (const char* text :
       {"", "E621E1F8C36C495A93FC0C247A3E6E5F", "E621E1F8-C36C-495A-93FC-0C247A3E6E5",
        "E621E1F8-C36C-495A-93FC-0C247A3E6E5F0", " E621E1F8-C36C-495A-93FC-0C247A3E6E5",
        "{E621E1F8-C36C-495A-93FC-0C247A3E6E}", "G621E1F8-C36C-495A-93FC-0C247A3E6E5F",
        "E621E1F8+C36C-495A-93FC-0C247A3E6E5F"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(UUID::parse(text));
  }
}

}  // namespace
}  // namespace talvenor
