/*
 * Formats an Alignment as text by switching on its kind; only the two delays show their sample
 * count.
 */
#include "audio/sync/alignment.h"

namespace omvi::audio::sync {

std::string to_string(const Alignment& alignment) {
  switch (alignment.kind) {
    case Alignment::Kind::DelayMic:
      return "delay_mic(" + std::to_string(alignment.samples) + ")";
    case Alignment::Kind::DelaySpeaker:
      return "delay_speaker(" + std::to_string(alignment.samples) + ")";
    case Alignment::Kind::None:
      // Falls to the final return, which also serves values outside the enum.
      break;
  }
  return "none";
}

}  // namespace omvi::audio::sync
