// The microphones the sound server offers, by display name (the source's
// description), in the server's order. Monitors of outputs and the null
// "Discard" source are not microphones. A source without a description is
// listed as "Unknown Microphone"; equal names are listed as often as they occur.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "core/result.h"

namespace omvi::platform {

// Any thread but the main one: blocks for at most `timeout`.
Result<std::vector<std::string>, std::string> list_pulse_microphones(
    std::chrono::milliseconds timeout = std::chrono::seconds(3));

// Whether a source is left out of the list and never opened as a microphone.
bool is_ignored_input_device(const std::string& name, const std::string& description, bool is_monitor);

}  // namespace omvi::platform
