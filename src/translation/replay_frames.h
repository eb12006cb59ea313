// The audio that the service may not have received, picked from the
// session's ring of recent frames when a connection fails or closes.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/fifo_ring.h"
#include "translation/audio_frame.h"

namespace omvi::translation {

// One frame of the session's replay ring: its sequence and its 976 bytes.
struct RingFrame {
  std::uint64_t sequence = 0;
  EncodedFrame bytes{};
};

// The session's recent frames, oldest first, in one block made when the
// session starts.
using ReplayRing = core::FifoRing<RingFrame>;

struct UnsentFrames {
  std::vector<FrameSamples> frames;  // oldest first
  std::uint64_t lost = 0;        // frames from the start on that the ring no longer holds
  bool last_sent_known = false;  // whether a last frame the service read (or was sent) was known
  // Set by the stream session: how many input frames it took before it
  // failed. Frames its owner sent after those never reached it and are
  // still the owner's to send.
  std::uint64_t inputs_taken = 0;
};

// Frames from max(from_seq, last_sent + 1) (capped at to_seq) on, in ring
// order; frames at or beyond to_seq are included too. The stream session
// passes the last frame an answered probe confirmed as `last_sent`, so that
// frames still in the socket at a drop are sent again. Any thread.
UnsentFrames replay_frames_from(const ReplayRing& ring, std::uint64_t from_seq, std::uint64_t to_seq,
                                std::optional<std::uint64_t> last_sent);

}  // namespace omvi::translation
