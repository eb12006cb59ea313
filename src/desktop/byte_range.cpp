#include "desktop/byte_range.h"

#include <algorithm>
#include <limits>

namespace omvi::desktop {
namespace {

constexpr std::uint64_t kPastAnyEnd = std::numeric_limits<std::uint64_t>::max();

// Strips HTTP's optional white space (spaces and tabs) from both ends.
std::string_view strip_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Decimal digits only; saturates at kPastAnyEnd. None when empty or not digits.
std::optional<std::uint64_t> number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    v = v > (kPastAnyEnd - d) / 10 ? kPastAnyEnd : v * 10 + d;
  }
  return v;
}

// One range-spec against the file: its bytes, none when it is unsatisfiable;
// false in `valid` when it does not parse.
std::optional<ByteSpan> one_range(std::string_view spec, std::uint64_t size, bool& valid) {
  valid = false;
  const auto dash = spec.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view first_text = spec.substr(0, dash);
  const std::string_view last_text = spec.substr(dash + 1);
  if (first_text.empty()) {  // suffix: the last n bytes
    const auto n = number(last_text);
    if (!n) return std::nullopt;
    valid = true;
    if (*n == 0 || size == 0) return std::nullopt;
    const std::uint64_t length = std::min(*n, size);
    return ByteSpan{size - length, length};
  }
  const auto first = number(first_text);
  if (!first) return std::nullopt;
  std::uint64_t last = kPastAnyEnd;
  if (!last_text.empty()) {
    const auto l = number(last_text);
    if (!l || *l < *first) return std::nullopt;
    last = *l;
  }
  valid = true;
  if (*first >= size) return std::nullopt;
  last = std::min(last, size - 1);
  return ByteSpan{*first, last - *first + 1};
}

}  // namespace

RangeAnswer resolve_byte_range(std::optional<std::string_view> header, std::uint64_t size) {
  const RangeAnswer whole{RangeAnswer::Kind::whole, ByteSpan{0, size}};
  if (!header) return whole;
  std::string_view h = strip_ows(*header);
  constexpr std::string_view kUnit = "bytes=";
  // The unit is case-insensitive.
  if (h.size() < kUnit.size()) return whole;
  for (std::size_t i = 0; i < kUnit.size(); ++i) {
    const char c = h[i] >= 'A' && h[i] <= 'Z' ? static_cast<char>(h[i] - 'A' + 'a') : h[i];
    if (c != kUnit[i]) return whole;
  }
  h.remove_prefix(kUnit.size());

  std::optional<ByteSpan> span;  // the union of the satisfiable ranges
  int count = 0;
  while (true) {
    const auto comma = h.find(',');
    const std::string_view spec = strip_ows(h.substr(0, comma));
    // Empty list elements are allowed between commas; a header of nothing else is not.
    if (!spec.empty()) {
      if (++count > kMaxRanges) return whole;
      bool valid = false;
      const auto r = one_range(spec, size, valid);
      if (!valid) return whole;
      if (r) {
        if (!span) {
          span = *r;
        } else {
          const std::uint64_t first = std::min(span->first, r->first);
          const std::uint64_t end = std::max(span->first + span->length, r->first + r->length);
          span = ByteSpan{first, end - first};
        }
      }
    }
    if (comma == std::string_view::npos) break;
    h.remove_prefix(comma + 1);
  }
  if (count == 0) return whole;
  if (!span) return RangeAnswer{RangeAnswer::Kind::unsatisfiable, ByteSpan{}};
  return RangeAnswer{RangeAnswer::Kind::partial, *span};
}

}  // namespace omvi::desktop
