// Which microphone a capture opens, and the list of microphone names the pages
// show. A microphone is identified by its friendly name (the source's
// description); the source name is its id. Monitors of outputs never count.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/capture/capture_error.h"
#include "audio/capture/mic_device.h"
#include "core/result.h"

namespace omvi::audio::capture {

// True for devices that are not real microphones: the id "null" (any case), or
// a name containing ".monitor" or "monitor of ", or beginning with
// "discard all samples" (ASCII case ignored).
bool is_ignored_input_device(const std::optional<std::string>& id, const std::string& name);

// Opens the preferred microphone when it exists and is not excluded, else the
// default, else the first usable one. Errors: NoInputDevice, MicOpenFailed.
// Blocking (bounded by the AudioSystem's time-outs); any thread but an audio one.
Result<MicDevice, CaptureError> open_microphone(const std::shared_ptr<audio::device::AudioSystem>& system,
                                                const std::optional<std::string>& preferred,
                                                const std::vector<std::string>& excluded);

// The names for the pages' microphone list, in the server's order: one per
// input device (a name shared by two devices appears twice; a device without a
// name is "Unknown Microphone"). Empty when the server cannot be asked.
std::vector<std::string> list_mics(audio::device::AudioSystem* system);

// The answer of the `list_mics` command: a JSON array of those names.
nlohmann::json list_mics_json(audio::device::AudioSystem* system);

}  // namespace omvi::audio::capture
