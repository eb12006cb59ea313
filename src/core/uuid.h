// Random (version 4) UUIDs: install ids, request ids, device names.
#pragma once

#include <string>

namespace omvi::core {

// "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx" in lower case, from the kernel's random
// source. Any thread.
std::string uuid_v4();

}  // namespace omvi::core
