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
//
// An owner that waits on many sources at once (core/wakeup.h) registers its
// wake-up once with set_wakeup instead, takes what is ready with try_next and
// waits on the wake-up alone: the producer still only writes the eventfd, and
// a watch on the owner's executor rings the wake-up from there.
#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "audio/capture/resampling_ring_reader.h"
#include "core/clock.h"
#include "core/result.h"
#include "core/wakeup.h"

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

  // The next item if the reader has one now (never `deadline` or `stopped`);
  // none while it has nothing, and then the producer's next write rings the
  // wake-up given to set_wakeup. Never waits. Runtime thread, on `executor`.
  std::optional<ChunkItem> try_next();

  // From now on rings `wakeup` whenever the producer has written since the
  // last ring, from a watch that runs on `executor` (the owner's; its
  // re-arming uses the runtime's recycled memory). Held weakly: dropping the
  // wake-up ends the watch, and so does dropping the stream. Once only, and
  // not together with next(). Runtime thread, on `executor`.
  Result<void, std::string> set_wakeup(const std::shared_ptr<core::Wakeup>& wakeup,
                                       const boost::asio::any_io_executor& executor);

  const ResamplingRingReader& reader() const;

 private:
  struct Impl;
  explicit ChunkStream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace omvi::audio::capture
