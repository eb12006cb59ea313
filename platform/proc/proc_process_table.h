// ProcessTable on /proc.
#pragma once

#include <memory>
#include <string>

#include "audio/device/process_table.h"

namespace omvi::platform::proc {

// `proc_root` is "/proc" except in tests.
std::unique_ptr<audio::device::ProcessTable> make_proc_process_table(std::string proc_root = "/proc");

// Parses the contents of /proc/<pid>/stat: the comm (which may hold spaces and
// parentheses) and the parent pid. Returns false on malformed text.
bool parse_proc_stat(const std::string& text, std::string& comm, int& parent_pid);

}  // namespace omvi::platform::proc
