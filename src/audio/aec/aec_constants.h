// Sizes of the echo canceller, with their relations checked.
#pragma once

#include <cstddef>

#include "audio/common/stream_format.h"

namespace omvi::audio::aec {

inline constexpr std::size_t kBlockSamples = 512;  // analysis block (21.3 ms at 24 kHz)
inline constexpr std::size_t kHopSamples = 128;    // block shift: one hop runs both models
inline constexpr std::size_t kNumBins = kBlockSamples / 2 + 1;
inline constexpr std::size_t kStateValues = 1 * 2 * 128 * 2;  // recurrent state [1, 2, 128, 2]: 512 values
inline constexpr std::size_t kSampleRateHz = common::kStreamSampleRateHz;  // the rate the models are designed for
inline constexpr std::size_t kChunkSamples = common::kChunkSamples;         // the live session's 20 ms chunk

// A sample leaves the overlap-add after the whole block has passed it: the first
// hop of the 512-sample output block is final, and it holds the block's oldest hop.
inline constexpr std::size_t kBlockLatencySamples = kBlockSamples - kHopSamples;
// Chunks are not whole hops (480 = 3 x 128 + 96): the samples after the last whole
// hop wait for the next chunk. An output FIFO primed with hop - 1 zeros always holds
// enough samples for any chunk length, at a constant delay.
inline constexpr std::size_t kFifoLatencySamples = kHopSamples - 1;
// Output sample i is input sample i - kLatencySamples (511 samples, 21.3 ms).
inline constexpr std::size_t kLatencySamples = kBlockLatencySamples + kFifoLatencySamples;

static_assert(kBlockSamples % kHopSamples == 0, "the overlap-add needs whole hops per block");
static_assert(kBlockSamples / kHopSamples == 4, "the synthesis window sums to one over four hops");
static_assert(kChunkSamples % kHopSamples != 0, "chunks straddle hops: the FIFOs carry the remainder");
static_assert(kStateValues == 512);

}  // namespace omvi::audio::aec
