#include "translation/replay_frames.h"

#include <algorithm>
#include <limits>

namespace omvi::translation {

UnsentFrames replay_frames_from(const std::deque<RingFrame>& ring, std::uint64_t from_seq, std::uint64_t to_seq,
                                std::optional<std::uint64_t> last_sent) {
  std::uint64_t start = from_seq;
  if (last_sent) {
    std::uint64_t next = *last_sent == std::numeric_limits<std::uint64_t>::max() ? *last_sent : *last_sent + 1;
    start = std::max(start, next);
  }
  start = std::min(start, to_seq);

  UnsentFrames out;
  for (const auto& f : ring) {
    if (f.sequence >= start) {
      FrameSamples& samples = out.frames.emplace_back();
      const auto decoded = frame_samples(f.bytes);
      std::copy_n(decoded.begin(), std::min(decoded.size(), samples.size()), samples.begin());
    }
  }
  std::uint64_t first = ring.empty() ? to_seq : ring.front().sequence;
  out.lost = first > start ? first - start : 0;
  out.last_sent_known = last_sent.has_value();
  return out;
}

}  // namespace omvi::translation
