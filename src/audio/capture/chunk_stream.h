// The awaitable form of a capture source's chunk stream: a coroutine waits for
// the next chunk of a ResamplingRingReader without polling. The ring's
// producer wakes the reader through an eventfd (a write of 8 bytes: no
// allocation, no lock), which the coroutine's executor waits on.
//
//   auto item = co_await chunks.next(clock, last_chunk_at + 5s, stop);
//   switch (item.kind) { case ChunkItem::Kind::chunk: ... }
//
// An item that is already there beats an expired deadline: the deadline is
// reported only when the reader has nothing to hand out.
#pragma once

#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "audio/capture/resampling_ring_reader.h"
#include "core/clock.h"
#include "core/result.h"

namespace omvi::audio::capture {

struct ChunkItem {
  enum class Kind {
    chunk,     // `samples` holds the chunk (never empty from a ResamplingRingReader)
    error,     // `error` holds the resampler's error; the stream stays usable
    end,       // the source has stopped and everything was delivered
    deadline,  // nothing arrived before the deadline
    stopped,   // the stop token or Asio cancellation ended the wait
  };
  Kind kind = Kind::stopped;
  std::vector<float> samples;
  dsp::ResamplerError error;
};

class ChunkStream {
 public:
  // Fails only when the system has no eventfd left. Any thread.
  static Result<ChunkStream, std::string> create(ResamplingRingReader reader);

  ChunkStream(ChunkStream&&) noexcept;
  ChunkStream& operator=(ChunkStream&&) noexcept;
  ~ChunkStream();

  // The next item, waiting until `deadline` on `clock`. One wait at a time;
  // every wait runs on the same executor. A cancelled wait loses no item.
  // Runtime thread.
  boost::asio::awaitable<ChunkItem> next(core::Clock& clock, core::Clock::time_point deadline,
                                         std::stop_token stop = {});

  const ResamplingRingReader& reader() const;

 private:
  struct Impl;
  explicit ChunkStream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace omvi::audio::capture
