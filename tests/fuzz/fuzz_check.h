// What the harnesses share: a check that ends the run like a crash (so that
// libFuzzer keeps the input) and the input as text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>

namespace omvi::fuzz {

[[noreturn]] inline void check_failed(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: property does not hold: %s\n", file, line, what);
  std::abort();
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

inline std::span<const std::uint8_t> as_bytes(const std::uint8_t* data, std::size_t size) { return {data, size}; }

}  // namespace omvi::fuzz

#define OMVI_FUZZ_CHECK(cond) \
  ((cond) ? void(0) : ::omvi::fuzz::check_failed(#cond, __FILE__, __LINE__))
