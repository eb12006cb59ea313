/*
 * Works out the first sequence to replay, decodes the ring's frames from there on, and counts as
 * lost the gap between that start and the oldest frame held.
 */
#include "translation/replay_frames.h"

#include <algorithm>
#include <limits>

namespace omvi::translation {

UnsentFrames replay_frames_from(const ReplayRing& ring, std::uint64_t from_seq, std::uint64_t to_seq,
                                std::optional<std::uint64_t> last_sent) {
  std::uint64_t start = from_seq;
  if (last_sent) {
    // Adding one to the largest value would wrap to 0 and replay everything.
    std::uint64_t next = *last_sent == std::numeric_limits<std::uint64_t>::max() ? *last_sent : *last_sent + 1;
    start = std::max(start, next);
  }
  start = std::min(start, to_seq);

  UnsentFrames out;
  for (std::size_t i = 0; i < ring.size(); ++i) {
    if (ring[i].sequence >= start) {
      if (auto decoded = decode_audio_frame(ring[i].bytes)) out.frames.push_back(decoded->samples);
    }
  }
  // An empty ring makes the whole range from start to to_seq lost.
  std::uint64_t first = ring.empty() ? to_seq : ring[0].sequence;
  out.lost = first > start ? first - start : 0;
  out.last_sent_known = last_sent.has_value();
  return out;
}

}  // namespace omvi::translation
