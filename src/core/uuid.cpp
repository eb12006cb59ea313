/*
 * Draws fresh random bytes on each call and shapes them into a 64-bit number or UUID text, with no
 * state shared between calls.
 */
#include "core/uuid.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <random>

namespace omvi::core {

namespace {

template <std::size_t N>
std::array<std::uint8_t, N> random_bytes() {
  std::array<std::uint8_t, N> b{};
  std::size_t got = 0;
  while (got < b.size()) {
    const ssize_t n = ::getrandom(b.data() + got, b.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  if (got < b.size()) {
    // getrandom() unavailable (very old kernel or seccomp): the library's
    // non-deterministic source.
    std::random_device rd;
    // Refills the whole array, including bytes getrandom() did deliver, with the low 8 bits of
    // each draw.
    for (auto& x : b) x = static_cast<std::uint8_t>(rd());
  }
  return b;
}

}  // namespace

std::uint64_t random_u64() {
  const auto b = random_bytes<8>();
  std::uint64_t v = 0;
  for (auto x : b) v = (v << 8) | x;
  return v;
}

std::string uuid_v4() {
  auto b = random_bytes<16>();
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char hex[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12 digits: 32 digits and 4 dashes
    // fill the 36 reserved.
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += hex[b[i] >> 4];
    s += hex[b[i] & 0x0f];
  }
  return s;
}

}  // namespace omvi::core
