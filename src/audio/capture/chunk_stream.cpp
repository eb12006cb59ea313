#include "audio/capture/chunk_stream.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "core/async_sleep.h"
#include "core/awaitable_operators.h"

namespace omvi::audio::capture {
namespace {

namespace asio = boost::asio;

// Owns the eventfd that the ring's producer writes to.
class EventFdWaker final : public common::WakeTarget {
 public:
  explicit EventFdWaker(int fd) : fd_(fd) {}
  ~EventFdWaker() override { ::close(fd_); }
  EventFdWaker(const EventFdWaker&) = delete;
  EventFdWaker& operator=(const EventFdWaker&) = delete;

  // Any thread, the device callback included: one system call, nothing else.
  void wake() noexcept override {
    const std::uint64_t one = 1;
    // A full counter (EAGAIN) still leaves the descriptor readable.
    [[maybe_unused]] const ssize_t n = ::write(fd_, &one, sizeof one);
  }

  // Reader side: resets the counter.
  void drain() noexcept {
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = ::read(fd_, &count, sizeof count);
  }

  int fd() const { return fd_; }

 private:
  int fd_;
};

ChunkItem from_poll(ChunkPoll&& poll) {
  ChunkItem item;
  switch (poll.kind) {
    case ChunkPoll::Kind::chunk:
      item.kind = ChunkItem::Kind::chunk;
      item.samples = std::move(poll.samples);
      break;
    case ChunkPoll::Kind::error:
      item.kind = ChunkItem::Kind::error;
      item.error = std::move(poll.error);
      break;
    case ChunkPoll::Kind::end: item.kind = ChunkItem::Kind::end; break;
    case ChunkPoll::Kind::pending: item.kind = ChunkItem::Kind::stopped; break;
  }
  return item;
}

// Watches a duplicate of the eventfd on the owner's executor and rings the
// owner's wake-up each time the producer has written. The pending wait holds
// the watch; closing the descriptor ends it.
struct EventFdWatch : std::enable_shared_from_this<EventFdWatch> {
  EventFdWatch(const asio::any_io_executor& ex, int fd, std::shared_ptr<EventFdWaker> w,
               const std::shared_ptr<core::Wakeup>& wake)
      : descriptor(ex, fd), waker(std::move(w)), wakeup(wake) {}

  void arm() {
    descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                          [self = shared_from_this()](const boost::system::error_code& ec) {
                            if (ec) return;  // closed with the stream
                            self->waker->drain();
                            const std::shared_ptr<core::Wakeup> owner = self->wakeup.lock();
                            if (!owner) return;  // nobody waits any more
                            owner->ring();
                            self->arm();
                          });
  }

  asio::posix::stream_descriptor descriptor;
  std::shared_ptr<EventFdWaker> waker;
  std::weak_ptr<core::Wakeup> wakeup;
};

}  // namespace

struct ChunkStream::Impl {
  Impl(ResamplingRingReader r, std::shared_ptr<EventFdWaker> w) : reader(std::move(r)), waker(std::move(w)) {}
  ~Impl() {
    // The registered waker goes first, on this thread, before the eventfd closes.
    reader.cancel_wait();
    boost::system::error_code ec;
    if (descriptor) descriptor->close(ec);
    if (watch) watch->descriptor.close(ec);
  }
  ResamplingRingReader reader;
  std::shared_ptr<EventFdWaker> waker;
  // A duplicate of the eventfd that the executor watches; made at the first wait.
  std::optional<asio::posix::stream_descriptor> descriptor;
  // The watch that rings an owner's wake-up (set_wakeup).
  std::shared_ptr<EventFdWatch> watch;
};

ChunkStream::ChunkStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ChunkStream::ChunkStream(ChunkStream&&) noexcept = default;
ChunkStream& ChunkStream::operator=(ChunkStream&&) noexcept = default;
ChunkStream::~ChunkStream() = default;

Result<ChunkStream, std::string> ChunkStream::create(ResamplingRingReader reader) {
  const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return unexpected(std::string("cannot create an eventfd: ") + std::strerror(errno));
  auto waker = std::make_shared<EventFdWaker>(fd);
  return ChunkStream(std::make_unique<Impl>(std::move(reader), std::move(waker)));
}

const ResamplingRingReader& ChunkStream::reader() const { return impl_->reader; }

std::optional<ChunkItem> ChunkStream::try_next() {
  Impl& s = *impl_;
  const common::Waker waker = s.waker;
  ChunkPoll poll = s.reader.poll(waker);
  if (poll.kind == ChunkPoll::Kind::pending) return std::nullopt;
  return from_poll(std::move(poll));
}

Result<void, std::string> ChunkStream::set_wakeup(const std::shared_ptr<core::Wakeup>& wakeup,
                                                  const asio::any_io_executor& executor) {
  Impl& s = *impl_;
  if (s.watch) return unexpected(std::string("the chunk stream rings a wake-up already"));
  const int dup = ::dup(s.waker->fd());
  if (dup < 0) return unexpected(std::string("cannot watch the eventfd: ") + std::strerror(errno));
  s.watch = std::make_shared<EventFdWatch>(executor, dup, s.waker, wakeup);
  s.watch->arm();
  // What the producer wrote before the watch began is looked at by the
  // owner's next try_next: ring once so that it looks.
  wakeup->ring();
  return {};
}

asio::awaitable<ChunkItem> ChunkStream::next(core::Clock& clock, core::Clock::time_point deadline,
                                             std::stop_token stop) {
  using namespace core::awaitable_operators;
  Impl& s = *impl_;
  const common::Waker waker = s.waker;
  for (;;) {
    // Look first: an item already there wins over an expired deadline or a stop.
    ChunkPoll poll = s.reader.poll(waker);
    if (poll.kind != ChunkPoll::Kind::pending) co_return from_poll(std::move(poll));
    if (stop.stop_requested()) break;
    if (clock.now() >= deadline) co_return ChunkItem{ChunkItem::Kind::deadline, {}, {}};
    if (!s.descriptor) {
      const int dup = ::dup(s.waker->fd());
      if (dup < 0) co_return ChunkItem{ChunkItem::Kind::error, {}, {std::string("cannot watch the eventfd: ") + std::strerror(errno)}};
      s.descriptor.emplace(co_await asio::this_coro::executor, dup);
    }
    auto race =
        s.descriptor->async_wait(asio::posix::descriptor_base::wait_read, asio::as_tuple(asio::use_awaitable)) ||
        core::sleep_until(clock, deadline, stop);
    // Cancelled from outside (a race this wait lost, a cancelled task): the
    // race throws; hand back nothing.
    bool cancelled = false;
    try {
      co_await std::move(race);
    } catch (const boost::system::system_error& e) {
      if (e.code() != asio::error::operation_aborted) throw;
      cancelled = true;
    }
    s.waker->drain();
    if (cancelled) break;
  }
  // The waker stays registered: a later wake only leaves the eventfd readable.
  co_return ChunkItem{};
}

}  // namespace omvi::audio::capture
