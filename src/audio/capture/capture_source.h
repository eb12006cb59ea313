#pragma once

#include <cstdint>

namespace omvi::audio::capture {

// Which source an event concerns.
enum class CaptureSource : std::uint8_t { Mic = 0, Speaker = 1 };

// "Mic" or "Speaker".
inline const char* capture_source_name(CaptureSource s) { return s == CaptureSource::Mic ? "Mic" : "Speaker"; }

}  // namespace omvi::audio::capture
