/*
 * Makes 2000 UUIDs and checks each against the version 4 pattern and, through a set that refuses
 * duplicates, against all earlier ones.
 */
#include "core/uuid.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace omvi::core {
namespace {

TEST(Uuid, VersionFourFormatAndUnique) {
  const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    const std::string u = uuid_v4();
    ASSERT_TRUE(std::regex_match(u, form)) << u;
    ASSERT_TRUE(seen.insert(u).second) << "repeated " << u;
  }
}

}  // namespace
}  // namespace omvi::core
