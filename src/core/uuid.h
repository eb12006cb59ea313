// Random (version 4) UUIDs: install ids, request ids, device names.
#pragma once

#include <cstdint>
#include <string>

namespace omvi::core {

// "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx" in lower case, from the kernel's random
// source. Any thread.
std::string uuid_v4();

// An unpredictable 64-bit value from the kernel's random source (keys, ids).
// Any thread.
std::uint64_t random_u64();

}  // namespace omvi::core
