#include "translation/translation_task.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <array>
#include <deque>
#include <exception>
#include <memory>
#include <optional>

#include "core/async_sleep.h"
#include "core/fifo_ring.h"
#include "net/http_client.h"
#include "translation/error_codes.h"
#include "translation/session_creation.h"
#include "translation/stream_session.h"

namespace omvi::translation {

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::awaitable;

constexpr auto kStaleInput = 3s;
constexpr auto kLiveResetsRestarts = 30s;
constexpr auto kDrain = 5s;
// Copies of the frames handed to the current service session that it may
// not have taken yet when it fails (10 s).
constexpr std::size_t kHandedOverKept = 500;

// What the task's waits deliver, in one FIFO per wait: each source has a
// forwarder that receives from it and posts here, so no value taken is ever
// dropped by a wait that another source won.
enum class Source : std::size_t { audio, control, stream, receiver, timer, count };

namespace item {
struct AudioIn {
  core::RecvResult<LinkFrame> r;
};
struct ControlIn {
  core::RecvResult<std::uint8_t> r;
};
struct StreamIn {
  core::RecvResult<StreamEvent> r;
};
struct ReceiverGone {};
struct TimerFired {};
struct Created {
  Result<SessionInfo, ApiError> r;
};
struct SourceDone {
  Source source;
};
}  // namespace item

using LoopItem = std::variant<item::AudioIn, item::ControlIn, item::StreamIn, item::ReceiverGone, item::TimerFired,
                              item::Created, item::SourceDone>;

template <typename T, typename Wrap>
awaitable<void> forward(std::shared_ptr<core::Receiver<T>> from, core::Sender<LoopItem> to, std::stop_token stop,
                        Source source) {
  while (true) {
    auto r = co_await from->recv(stop);
    if (!r && r.error() == core::ChannelError::cancelled) break;
    const bool closed = !r;
    (void)to.try_send(LoopItem(Wrap{std::move(r)}));
    if (closed) break;
  }
  (void)to.try_send(item::SourceDone{source});
}

awaitable<void> watch_receiver(core::Sender<TranslationEvent> events, core::Sender<LoopItem> to,
                               std::stop_token stop) {
  // GCC 12 miscompiles a co_await inside a condition: the result goes to a local first.
  const bool closed = co_await events.wait_closed(stop);
  if (closed) (void)to.try_send(item::ReceiverGone{});
  (void)to.try_send(item::SourceDone{Source::receiver});
}

awaitable<void> watch_timer(core::Clock* clock, core::Clock::time_point deadline, core::Sender<LoopItem> to,
                            std::stop_token stop) {
  const bool elapsed = co_await core::sleep_until(*clock, deadline, stop);
  if (elapsed) (void)to.try_send(item::TimerFired{});
  (void)to.try_send(item::SourceDone{Source::timer});
}

// One creation, detached from the task: an abandoned creation is stopped
// and nobody waits for it. It owns everything it uses but the clock.
awaitable<void> create_detached(std::shared_ptr<const net::HttpClient> client, asio::any_io_executor pool,
                                core::Clock* clock, TranslationParams params, std::stop_token stop,
                                core::Sender<LoopItem> to) {
  ServiceHttp http{*client, std::move(pool), *clock, stop};
  auto result = co_await create_session(http, params);
  (void)to.try_send(item::Created{std::move(result)});
}

// The sources of one wait and the FIFO they post to.
class Waits {
 public:
  explicit Waits(asio::any_io_executor executor) : executor_(std::move(executor)) {
    auto [tx, rx] = core::make_unbounded_channel<LoopItem>();
    tx_ = std::move(tx);
    rx_ = std::move(rx);
  }
  Waits(const Waits&) = delete;
  Waits& operator=(const Waits&) = delete;
  // Stops every forwarder; they end on their own (the FIFO is gone).
  ~Waits() {
    for (auto& s : stops_) s.request_stop();
  }

  core::Sender<LoopItem> sender() const { return tx_; }

  void audio(std::shared_ptr<core::Receiver<LinkFrame>> rx) {
    spawn(Source::audio, forward<LinkFrame, item::AudioIn>(std::move(rx), tx_, arm(Source::audio), Source::audio));
  }
  void control(std::shared_ptr<core::Receiver<std::uint8_t>> rx) {
    spawn(Source::control,
          forward<std::uint8_t, item::ControlIn>(std::move(rx), tx_, arm(Source::control), Source::control));
  }
  void stream(std::shared_ptr<core::Receiver<StreamEvent>> rx) {
    spawn(Source::stream, forward<StreamEvent, item::StreamIn>(std::move(rx), tx_, arm(Source::stream), Source::stream));
  }
  void receiver(const core::Sender<TranslationEvent>& events) {
    spawn(Source::receiver, watch_receiver(events, tx_, arm(Source::receiver)));
  }
  void timer(core::Clock* clock, core::Clock::time_point deadline) {
    spawn(Source::timer, watch_timer(clock, deadline, tx_, arm(Source::timer)));
  }

  bool watching(Source s) const { return live_[index(s)]; }

  // The next item; a source's end is bookkeeping, not an item.
  awaitable<LoopItem> next() {
    while (true) {
      LoopItem item = co_await take();
      if (auto* done = std::get_if<item::SourceDone>(&item)) {
        live_[index(done->source)] = false;
        continue;
      }
      co_return item;
    }
  }

  // Stops one source and waits for its forwarder to end. Its items are
  // returned; items of other sources wait for next().
  awaitable<std::vector<LoopItem>> stop(Source s) {
    std::vector<LoopItem> own;
    if (!live_[index(s)]) co_return own;
    stops_[index(s)].request_stop();
    std::deque<LoopItem> others;
    while (live_[index(s)]) {
      LoopItem item = co_await take();
      if (auto* done = std::get_if<item::SourceDone>(&item)) {
        live_[index(done->source)] = false;
        continue;
      }
      if (belongs_to(item, s)) {
        own.push_back(std::move(item));
      } else {
        others.push_back(std::move(item));
      }
    }
    for (auto it = others.rbegin(); it != others.rend(); ++it) deferred_.push_front(std::move(*it));
    co_return own;
  }

  // Stops every source and returns whatever is left, in order.
  awaitable<std::vector<LoopItem>> stop_all() {
    for (std::size_t i = 0; i < stops_.size(); ++i) {
      if (live_[i]) stops_[i].request_stop();
    }
    std::vector<LoopItem> left(std::make_move_iterator(deferred_.begin()), std::make_move_iterator(deferred_.end()));
    deferred_.clear();
    while (std::any_of(live_.begin(), live_.end(), [](bool b) { return b; })) {
      LoopItem item = co_await take();
      if (auto* done = std::get_if<item::SourceDone>(&item)) {
        live_[index(done->source)] = false;
        continue;
      }
      left.push_back(std::move(item));
    }
    // Items posted without a forwarder (a creation's answer) are left too.
    while (auto r = rx_.try_recv()) left.push_back(std::move(*r));
    co_return left;
  }

 private:
  static std::size_t index(Source s) { return static_cast<std::size_t>(s); }

  static bool belongs_to(const LoopItem& item, Source s) {
    switch (s) {
      case Source::audio: return std::holds_alternative<item::AudioIn>(item);
      case Source::control: return std::holds_alternative<item::ControlIn>(item);
      case Source::stream: return std::holds_alternative<item::StreamIn>(item);
      case Source::receiver: return std::holds_alternative<item::ReceiverGone>(item);
      case Source::timer: return std::holds_alternative<item::TimerFired>(item);
      case Source::count: break;
    }
    return false;
  }

  std::stop_token arm(Source s) {
    stops_[index(s)] = std::stop_source();
    live_[index(s)] = true;
    return stops_[index(s)].get_token();
  }

  void spawn(Source, awaitable<void> task) { asio::co_spawn(executor_, std::move(task), asio::detached); }

  awaitable<LoopItem> take() {
    if (!deferred_.empty()) {
      LoopItem item = std::move(deferred_.front());
      deferred_.pop_front();
      co_return item;
    }
    auto r = co_await rx_.recv();
    // The FIFO never closes while this object holds a sender.
    co_return std::move(*r);
  }

  asio::any_io_executor executor_;
  core::Sender<LoopItem> tx_;
  core::Receiver<LoopItem> rx_;
  std::array<std::stop_source, static_cast<std::size_t>(Source::count)> stops_{};
  std::array<bool, static_cast<std::size_t>(Source::count)> live_{};
  std::deque<LoopItem> deferred_;
};

bool is_normal_end(std::string_view reason) {
  return reason == "finished" || reason == "canceled" || reason == "ended_by_api";
}

class TranslationTask {
 public:
  TranslationTask(TranslationTaskContext context, TranslationParams params, TranslationTaskEnds ends)
      : context_(std::move(context)),
        params_(std::move(params)),
        audio_(std::make_shared<core::Receiver<LinkFrame>>(std::move(ends.audio))),
        control_(std::make_shared<core::Receiver<std::uint8_t>>(std::move(ends.control))),
        events_(std::move(ends.events)) {}

  void emit(TranslationEvent event) { (void)events_.try_send(std::move(event)); }

  awaitable<void> run() {
    executor_ = co_await asio::this_coro::executor;
    client_ = std::make_shared<net::HttpClient>();
    emit(translation_event::Connecting{});
    bool first = true;
    while (true) {
      ++generation_;
      if (!first) {
        const Wait wait = co_await restart_wait(restart_delay(restart_count_, restart_code_));
        if (wait == Wait::gone) co_return;
        if (wait == Wait::stopped) co_return emit(translation_event::Ended{});
      }
      first = false;
      std::optional<SessionInfo> info;
      while (!info) {
        auto created = co_await create();
        if (!created) co_return;  // nobody listens
        if (*created) {
          info = std::move(**created);
          break;
        }
        const std::string code = created->error().code;
        if (!is_restartable_error(code) || pending_stop_) co_return end_with_error(code);
        ++restart_count_;
        if (!down_since_) down_since_ = clock().now();
        emit(translation_event::Reconnecting{reconnecting_message(code, params_.target_language)});
        const Wait wait = co_await restart_wait(restart_delay(restart_count_, code));
        if (wait == Wait::gone) co_return;
        if (wait == Wait::stopped) co_return emit(translation_event::Ended{});
        restart_code_ = code;
      }
      const bool next = co_await stream(std::move(*info));
      if (!next) co_return;
    }
  }

 private:
  enum class Wait { elapsed, stopped, gone };

  core::Clock& clock() { return *context_.options.clock; }

  void end_with_error(const std::string& code) {
    emit(translation_event::Ended{error_message(code, params_.target_language), code});
  }

  // Waits `delay`; ends early for a cancel (or the control channel found
  // closed) and for a dropped events receiver. A finish becomes the pending
  // stop and the wait goes on: the next session is still made, so the
  // audio waiting for it is translated before the end.
  awaitable<Wait> restart_wait(std::chrono::seconds delay) {
    while (!carried_control_.empty()) {
      const std::uint8_t byte = carried_control_.front();
      carried_control_.pop_front();
      if (byte != kLinkFinish) co_return Wait::stopped;
      if (!pending_stop_) pending_stop_ = ControlWord::finish;
    }
    Waits waits(executor_);
    waits.receiver(events_);
    waits.timer(&clock(), clock().now() + delay);
    // A control channel already closed ends the wait at once.
    waits.control(control_);
    while (true) {
      LoopItem next = co_await waits.next();
      if (std::holds_alternative<item::ReceiverGone>(next)) co_return Wait::gone;
      bool elapsed = std::holds_alternative<item::TimerFired>(next);
      std::vector<LoopItem> control;
      if (elapsed) {
        // A control byte that came with the timer still counts.
        control = co_await waits.stop_all();
      } else {
        control.push_back(std::move(next));
      }
      for (auto& left : control) {
        auto* c = std::get_if<item::ControlIn>(&left);
        if (!c) continue;
        if (!c->r) {
          control_open_ = false;
          co_return Wait::stopped;
        }
        if (*c->r != kLinkFinish) co_return Wait::stopped;
        if (!pending_stop_) pending_stop_ = ControlWord::finish;
      }
      if (elapsed) co_return Wait::elapsed;
    }
  }

  void carry_control(const core::RecvResult<std::uint8_t>& r) {
    if (!r) {
      control_open_ = false;
    } else {
      carried_control_.push_back(*r);
    }
  }

  // One creation while watching the events receiver. Empty when the
  // receiver went away (the creation is then abandoned).
  awaitable<std::optional<Result<SessionInfo, ApiError>>> create() {
    Waits waits(executor_);
    waits.receiver(events_);
    std::stop_source stop;
    asio::co_spawn(executor_,
                   create_detached(client_, context_.blocking, &clock(), clone_translation_params(params_),
                                   stop.get_token(), waits.sender()),
                   asio::detached);
    while (true) {
      LoopItem next = co_await waits.next();
      if (std::holds_alternative<item::ReceiverGone>(next)) {
        stop.request_stop();
        co_return std::nullopt;
      }
      if (auto* created = std::get_if<item::Created>(&next)) {
        auto result = std::move(created->r);
        co_await waits.stop_all();
        co_return std::move(result);
      }
    }
  }

  StreamSessionContext session_context() {
    StreamSessionContext c;
    c.connection.executor = asio::make_strand(context_.executor);
    c.connection.clock = context_.options.clock;
    c.connection.tls = context_.options.tls;
    c.connection.log = context_.options.log;
    c.connection.settings = context_.options.connection;
    c.client = client_;
    c.pool = context_.blocking;
    return c;
  }

  // Hands a frame to the current service session, keeping a copy until the
  // session is known to have taken it.
  void hand_over(const LinkFrame& frame) {
    handed_over_.push(frame);
    if (handed_over_.size() > kHandedOverKept) {
      (void)handed_over_.pop();
      ++handed_over_first_;
    }
    (void)input_.try_send(session_input::Audio{frame});
  }

  void send_word(ControlWord word) {
    pending_stop_ = word;
    (void)input_.try_send(session_input::Control{word});
  }

  // Frames already queued on the audio channel go to the session before a
  // finish, so that nothing said before the end is left out.
  awaitable<void> flush_audio_before_finish(Waits& waits) {
    auto taken = co_await waits.stop(Source::audio);
    for (auto& left : taken) {
      auto& a = std::get<item::AudioIn>(left);
      if (a.r) hand_over(std::move(*a.r));
    }
    while (auto frame = audio_->try_recv()) hand_over(std::move(*frame));
  }

  // Streams one service session. False when the task has ended.
  awaitable<bool> stream(SessionInfo info) {
    const auto now = clock().now();
    const auto down = std::exchange(down_since_, std::nullopt);
    if (down && now - *down > kStaleInput) {
      std::uint64_t stale = pending_.size();
      pending_.clear();
      while (audio_->try_recv()) ++stale;
      if (stale > 0) emit(translation_event::FramesLost{stale});
    }
    auto [in_tx, in_rx] = core::make_unbounded_channel<SessionInput>();
    auto [ev_tx, ev_rx] = core::make_unbounded_channel<StreamEvent>();
    input_ = std::move(in_tx);
    handed_over_.clear();
    handed_over_first_ = 0;
    untaken_from_.reset();
    auto session_events = std::make_shared<core::Receiver<StreamEvent>>(std::move(ev_rx));
    auto session = session_context();
    auto strand = session.connection.executor;
    asio::co_spawn(strand,
                   stream_session_task(std::move(session), std::move(info), clone_translation_params(params_),
                                       std::move(in_rx), std::move(ev_tx)),
                   asio::detached);
    while (!pending_.empty()) {
      hand_over(std::move(pending_.front()));
      pending_.pop_front();
    }
    transcripts_.clear();
    last_error_.reset();
    live_since_.reset();

    Waits waits(executor_);
    waits.receiver(events_);
    waits.stream(session_events);
    if (pending_stop_) {
      if (*pending_stop_ == ControlWord::finish) {
        while (auto frame = audio_->try_recv()) hand_over(std::move(*frame));
      }
      send_word(*pending_stop_);
    } else {
      waits.audio(audio_);
      if (control_open_) waits.control(control_);
    }

    while (true) {
      LoopItem next = co_await waits.next();
      if (std::holds_alternative<item::ReceiverGone>(next)) {
        (void)input_.try_send(session_input::Control{ControlWord::cancel});
        input_.reset();
        co_return false;
      }
      if (auto* a = std::get_if<item::AudioIn>(&next)) {
        if (pending_stop_) continue;
        if (a->r) {
          hand_over(std::move(*a->r));
          continue;
        }
        // The input has ended: finish, unless a cancel waits.
        bool cancel = false;
        auto waiting = co_await waits.stop(Source::control);
        for (auto& left : waiting) {
          auto& c = std::get<item::ControlIn>(left);
          if (!c.r) control_open_ = false;
          else cancel = cancel || *c.r == kLinkCancel;
        }
        while (auto byte = control_->try_recv()) cancel = cancel || *byte == kLinkCancel;
        send_word(cancel ? ControlWord::cancel : ControlWord::finish);
        continue;
      }
      if (auto* c = std::get_if<item::ControlIn>(&next)) {
        if (!c->r) {
          control_open_ = false;
          continue;
        }
        if (pending_stop_) continue;
        if (*c->r == kLinkFinish) {
          co_await flush_audio_before_finish(waits);
          send_word(ControlWord::finish);
        } else {
          co_await waits.stop(Source::audio);
          send_word(ControlWord::cancel);
        }
        co_await waits.stop(Source::control);
        continue;
      }
      auto& s = std::get<item::StreamIn>(next);
      if (!s.r) {
        // The session ended without a word: replace it as it is.
        co_await leave_session(waits);
        co_return true;
      }
      std::optional<std::string> end_reason = relay(std::move(*s.r));
      if (!end_reason) continue;
      const bool go_on = co_await end_session(waits, *end_reason, session_events);
      co_return go_on;
    }
  }

  // Relays one stream event; the end reason when the session has ended.
  std::optional<std::string> relay(StreamEvent event) {
    using namespace translation_event;
    std::optional<std::string> end;
    std::visit(
        [&](auto& e) {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, message::Ready>) {
            if (!live_since_) {
              live_since_ = clock().now();
              emit(Live{});
            }
          } else if constexpr (std::is_same_v<E, stream_event::NetworkSignal>) {
            emit(Signal{e.value});
          } else if constexpr (std::is_same_v<E, message::Transcript>) {
            emit(transcripts_.merge(e, generation_));
          } else if constexpr (std::is_same_v<E, message::Discontinuity>) {
            emit(Discontinuity{});
          } else if constexpr (std::is_same_v<E, stream_event::FramesDropped>) {
            if (e.count > 0) emit(FramesLost{e.count});
          } else if constexpr (std::is_same_v<E, UnsentFrames>) {
            take_unsent(e);
          } else if constexpr (std::is_same_v<E, stream_event::Speech>) {
            emit(Audio{std::move(e.samples)});
          } else if constexpr (std::is_same_v<E, stream_event::Reconnecting>) {
            emit(Resuming{});
          } else if constexpr (std::is_same_v<E, message::MinutesLow>) {
            emit(MinutesLow{e.minutes_left});
          } else if constexpr (std::is_same_v<E, message::Error>) {
            last_error_ = e.error;
          } else if constexpr (std::is_same_v<E, message::Ended>) {
            end = e.reason;
          } else if constexpr (std::is_same_v<E, stream_event::Failed>) {
            end = e.code;
          }
        },
        event);
    return end;
  }

  // The frames the failed session had not delivered become the next
  // session's first input; those it never took from its input follow when
  // the session is left.
  void take_unsent(UnsentFrames& unsent) {
    pending_.clear();
    for (auto& f : unsent.frames) pending_.push_back(std::move(f));
    std::uint64_t lost = unsent.lost;
    if (unsent.inputs_taken < handed_over_first_) lost += handed_over_first_ - unsent.inputs_taken;
    untaken_from_ = unsent.inputs_taken;
    if (lost > 0) emit(translation_event::FramesLost{lost});
  }

  // Leaves the current session for the next: what the link's forwarders
  // had taken is kept for the next session or the restart wait.
  awaitable<void> leave_session(Waits& waits) {
    auto left_items = co_await waits.stop_all();
    for (auto& left : left_items) {
      if (auto* s = std::get_if<item::StreamIn>(&left)) {
        if (s->r) {
          if (auto* u = std::get_if<UnsentFrames>(&*s->r)) take_unsent(*u);
        }
      }
    }
    if (untaken_from_) {
      const std::uint64_t handed = handed_over_first_ + handed_over_.size();
      for (std::uint64_t i = std::max(*untaken_from_, handed_over_first_); i < handed; ++i) {
        pending_.push_back(std::move(handed_over_[i - handed_over_first_]));
      }
    }
    for (auto& left : left_items) {
      if (auto* a = std::get_if<item::AudioIn>(&left)) {
        if (a->r && !pending_stop_) pending_.push_back(std::move(*a->r));
      } else if (auto* c = std::get_if<item::ControlIn>(&left)) {
        if (!pending_stop_) carry_control(c->r);
      }
    }
    input_.reset();
  }

  // The end of a service session: restart, or drain and end the task.
  awaitable<bool> end_session(Waits& waits, const std::string& reason,
                              std::shared_ptr<core::Receiver<StreamEvent>> session_events) {
    const std::string code = last_error_ ? last_error_->code : reason;
    if (!is_normal_end(reason) && !pending_stop_ && is_restartable_error(code)) {
      if (code == "connection_lost") emit(translation_event::Signal{kSignalReplacing});
      const auto now = clock().now();
      if (live_since_ && now - *live_since_ > kLiveResetsRestarts) restart_count_ = 0;
      ++restart_count_;
      down_since_ = now;
      emit(translation_event::Reconnecting{reconnecting_message(code, params_.target_language)});
      restart_code_ = code;
      co_await leave_session(waits);
      co_return true;
    }
    // Drain: the speech still coming is played; the rest is moot.
    co_await waits.stop(Source::audio);
    co_await waits.stop(Source::control);
    waits.timer(&clock(), clock().now() + kDrain);
    while (true) {
      LoopItem next = co_await waits.next();
      if (std::holds_alternative<item::ReceiverGone>(next)) break;
      if (std::holds_alternative<item::TimerFired>(next)) break;
      auto* s = std::get_if<item::StreamIn>(&next);
      if (!s) continue;
      if (!s->r) break;
      if (std::holds_alternative<stream_event::StreamClosed>(*s->r)) break;
      if (auto* speech = std::get_if<stream_event::Speech>(&*s->r)) {
        emit(translation_event::Audio{std::move(speech->samples)});
      }
    }
    co_await waits.stop_all();
    input_.reset();
    session_events.reset();
    if (is_normal_end(reason) && !last_error_) {
      emit(translation_event::Ended{});
    } else {
      end_with_error(code);
    }
    co_return false;
  }

  TranslationTaskContext context_;
  TranslationParams params_;
  std::shared_ptr<core::Receiver<LinkFrame>> audio_;
  std::shared_ptr<core::Receiver<std::uint8_t>> control_;
  core::Sender<TranslationEvent> events_;
  asio::any_io_executor executor_;
  std::shared_ptr<const net::HttpClient> client_;

  std::uint32_t generation_ = 0;
  std::uint32_t restart_count_ = 0;
  std::string restart_code_;
  std::optional<core::Clock::time_point> down_since_;
  std::deque<LinkFrame> pending_;
  std::optional<ControlWord> pending_stop_;
  bool control_open_ = true;
  std::deque<std::uint8_t> carried_control_;

  // The current service session.
  core::Sender<SessionInput> input_;
  core::FifoRing<LinkFrame> handed_over_{kHandedOverKept + 1};  // one block, kept for the task's life
  std::uint64_t handed_over_first_ = 0;  // input index of handed_over_.front()
  std::optional<std::uint64_t> untaken_from_;  // from UnsentFrames: the first input the session never took
  std::optional<core::Clock::time_point> live_since_;
  std::optional<ApiError> last_error_;
  TranscriptBook transcripts_;
};

}  // namespace

std::chrono::seconds restart_delay(std::uint32_t restart_count, std::string_view restart_code) {
  const std::uint32_t exponent = std::min<std::uint32_t>(restart_count > 0 ? restart_count - 1 : 0, 5);
  const std::chrono::seconds delay(std::int64_t{1} << exponent);
  return std::min(delay, is_resumable_error(restart_code) ? std::chrono::seconds(5) : std::chrono::seconds(30));
}

translation_event::Transcript TranscriptBook::merge(const message::Transcript& t, std::uint32_t generation) {
  auto it = std::find_if(items_.begin(), items_.end(), [&](const Item& i) { return i.item_id == t.item_id; });
  if (it == items_.end()) {
    items_.push_back(Item{t.item_id, {}, std::nullopt, false});
    it = std::prev(items_.end());
  }
  if (t.translated) {
    it->translation = t.text;
    it->final = t.final;
  } else {
    it->source = t.text;
  }
  return translation_event::Transcript{it->final, it->source, "g" + std::to_string(generation) + "-" + it->item_id,
                                       it->translation};
}

boost::asio::awaitable<void> translation_task(TranslationTaskContext context, TranslationParams params,
                                              TranslationTaskEnds ends) {
  core::Sender<TranslationEvent> events = ends.events;
  core::Logger log = context.options.log;
  bool failed = false;
  try {
    TranslationTask task(std::move(context), std::move(params), std::move(ends));
    co_await task.run();
  } catch (const std::exception& e) {
    log.error(std::string("translation task failed: ") + e.what());
    failed = true;
  }
  // A task that cannot go on says so: a silent end would read as a stop.
  if (failed) (void)events.try_send(translation_event::Ended{error_message("internal", ""), "internal"});
}

}  // namespace omvi::translation
