// Range headers against files of known sizes: what a media element sends
// (open-ended, suffix), what lies outside the file, several ranges, and
// headers that must be ignored rather than half-understood.
#include "desktop/byte_range.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace omvi::desktop {
namespace {

using Kind = RangeAnswer::Kind;

// One row of the table: a header, a file size and the answer expected for them.
struct Case {
  const char* name;
  // No value means the request has no Range header, which is a different input from an empty
  // header "".
  std::optional<const char*> header;
  std::uint64_t size;
  Kind kind;
  // Rows expecting `unsatisfiable` leave both span fields at 0, since the test does not compare
  // them for that kind.
  std::uint64_t first = 0;
  std::uint64_t length = 0;
};

// Each row is resolved on its own, so order does not matter and a new case needs only a new row.
TEST(ByteRangeTest, ResolvesRangesAgainstTheFileSize) {
  // Several ranges are joined from the lowest first byte to the highest end, gaps included:
  // "0-9,20-29" ends at 30 and gives 30 bytes, with 10 to 19 among them. In "0-0,-1" the suffix is
  // byte 999 of 1000, so the span covers the whole file but is still `partial`. "-5-10" splits at
  // its first dash, leaving "5-10" as the suffix length, which is no number, so the header is
  // ignored. The sixteen ranges end at byte 30 and give 31 bytes; one more range passes kMaxRanges
  // and gives `whole`.
  const Case cases[] = {
      {"no header", std::nullopt, 1000, Kind::whole, 0, 1000},
      {"first and last byte", "bytes=0-99", 1000, Kind::partial, 0, 100},
      {"one byte", "bytes=5-5", 1000, Kind::partial, 5, 1},
      {"the last byte by offset", "bytes=999-999", 1000, Kind::partial, 999, 1},
      {"open-ended from 0 (a media element's first ask)", "bytes=0-", 1000, Kind::partial, 0, 1000},
      {"open-ended from the middle (a seek)", "bytes=400-", 1000, Kind::partial, 400, 600},
      {"last byte past the end is clamped", "bytes=900-5000", 1000, Kind::partial, 900, 100},
      {"suffix", "bytes=-100", 1000, Kind::partial, 900, 100},
      {"suffix longer than the file", "bytes=-5000", 1000, Kind::partial, 0, 1000},
      {"first byte at the end", "bytes=1000-", 1000, Kind::unsatisfiable},
      {"first byte past the end", "bytes=2000-3000", 1000, Kind::unsatisfiable},
      {"suffix of nothing", "bytes=-0", 1000, Kind::unsatisfiable},
      {"any range of an empty file", "bytes=0-", 0, Kind::unsatisfiable},
      {"a suffix of an empty file", "bytes=-10", 0, Kind::unsatisfiable},
      {"an empty file without a header", std::nullopt, 0, Kind::whole, 0, 0},
      {"two ranges: one span over both", "bytes=0-9,20-29", 1000, Kind::partial, 0, 30},
      {"two ranges in reverse order", "bytes=500-599, 0-9", 1000, Kind::partial, 0, 600},
      {"a range and a suffix", "bytes=0-0,-1", 1000, Kind::partial, 0, 1000},
      {"one satisfiable of two", "bytes=5000-6000,10-19", 1000, Kind::partial, 10, 10},
      {"none satisfiable of two", "bytes=5000-,6000-7000", 1000, Kind::unsatisfiable},
      {"overlapping ranges", "bytes=0-99,50-149", 1000, Kind::partial, 0, 150},
      {"empty list elements", "bytes=,10-19,", 1000, Kind::partial, 10, 10},
      {"sixteen ranges", "bytes=0-0,2-2,4-4,6-6,8-8,10-10,12-12,14-14,16-16,18-18,20-20,22-22,24-24,26-26,28-28,30-30",
       1000, Kind::partial, 0, 31},
      {"seventeen ranges are ignored",
       "bytes=0-0,2-2,4-4,6-6,8-8,10-10,12-12,14-14,16-16,18-18,20-20,22-22,24-24,26-26,28-28,30-30,32-32", 1000,
       Kind::whole, 0, 1000},
      {"the unit in capitals", "Bytes=0-9", 1000, Kind::partial, 0, 10},
      {"spaces around", "  bytes=0-9 ", 1000, Kind::partial, 0, 10},
      {"another unit", "items=0-9", 1000, Kind::whole, 0, 1000},
      {"last before first", "bytes=50-10", 1000, Kind::whole, 0, 1000},
      {"no dash", "bytes=10", 1000, Kind::whole, 0, 1000},
      {"only a dash", "bytes=-", 1000, Kind::whole, 0, 1000},
      {"letters", "bytes=a-b", 1000, Kind::whole, 0, 1000},
      {"a negative number", "bytes=-5-10", 1000, Kind::whole, 0, 1000},
      {"a valid and a broken range", "bytes=0-9,x-y", 1000, Kind::whole, 0, 1000},
      {"nothing after the unit", "bytes=", 1000, Kind::whole, 0, 1000},
      {"empty header", "", 1000, Kind::whole, 0, 1000},
      {"a first byte beyond 64 bits", "bytes=99999999999999999999999-", 1000, Kind::unsatisfiable},
      {"a last byte beyond 64 bits", "bytes=10-99999999999999999999999", 1000, Kind::partial, 10, 990},
      {"a suffix beyond 64 bits", "bytes=-99999999999999999999999", 1000, Kind::partial, 0, 1000},
      {"a file over 4 GiB", "bytes=5000000000-", 6000000000, Kind::partial, 5000000000, 1000000000},
  };
  for (const auto& c : cases) {
    // Adds the row's name to any failure below, as the checks themselves do not say which row they
    // belong to.
    SCOPED_TRACE(c.name);
    // The header is dereferenced only when present, so a row without one passes an empty optional
    // on.
    const auto header = c.header ? std::optional<std::string_view>(*c.header) : std::nullopt;
    const RangeAnswer got = resolve_byte_range(header, c.size);
    // A failed EXPECT does not end the loop, so one run reports all the rows that are wrong.
    EXPECT_EQ(got.kind, c.kind);
    if (c.kind != Kind::unsatisfiable) {
      EXPECT_EQ(got.span.first, c.first);
      EXPECT_EQ(got.span.length, c.length);
    }
  }
}

}  // namespace
}  // namespace omvi::desktop
