#include "translation/translation_task.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <deque>
#include <exception>
#include <memory>
#include <optional>

#include "core/fifo_ring.h"
#include "core/runtime.h"
#include "core/wakeup.h"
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

// What the task's waits deliver. A wait looks at its sources without
// waiting and takes only the value it returns, so no value is ever dropped
// by a wait that another source won, and a frame passes from the link to the
// service session without an allocation.
enum class Source : std::size_t { audio, control, stream, count };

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
}  // namespace item

// std::monostate: nothing taken yet.
using LoopItem = std::variant<std::monostate, item::AudioIn, item::ControlIn, item::StreamIn, item::ReceiverGone,
                              item::TimerFired, item::Created>;

// Posts ReceiverGone once the events receiver is gone.
awaitable<void> watch_receiver(core::Sender<TranslationEvent> events, core::Sender<LoopItem> to,
                               std::stop_token stop) {
  // GCC 12 miscompiles a co_await inside a condition: the result goes to a local first.
  const bool closed = co_await events.wait_closed(stop);
  if (closed) (void)to.try_send(item::ReceiverGone{});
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

// The sources of one wait: the link's audio and control receivers, the
// service session's events, a timer, and a FIFO for what is posted (a
// creation's answer, the events receiver gone). Each turn looks first at the
// FIFO, then at the timer, then at the three receivers starting at the next
// one in turn, so that none starves the others.
class Waits {
 public:
  Waits(asio::any_io_executor executor, core::Clock& clock)
      : executor_(std::move(executor)), clock_(clock), wake_(std::make_shared<core::Wakeup>()) {
    auto [tx, rx] = core::make_unbounded_channel<LoopItem>();
    posted_tx_ = std::move(tx);
    posted_rx_ = std::move(rx);
    posted_rx_.set_wakeup(wake_);
  }
  Waits(const Waits&) = delete;
  Waits& operator=(const Waits&) = delete;
  ~Waits() {
    receiver_stop_.request_stop();
    for (std::size_t i = 0; i < kReceivers; ++i) unwatch(static_cast<Source>(i));
  }

  core::Sender<LoopItem> sender() const { return posted_tx_; }

  void audio(std::shared_ptr<core::Receiver<LinkFrame>> rx) { watch(audio_, std::move(rx)); }
  void control(std::shared_ptr<core::Receiver<std::uint8_t>> rx) { watch(control_, std::move(rx)); }
  void stream(std::shared_ptr<core::Receiver<StreamEvent>> rx) { watch(stream_, std::move(rx)); }
  void receiver(const core::Sender<TranslationEvent>& events) {
    asio::co_spawn(executor_, watch_receiver(events, posted_tx_, receiver_stop_.get_token()), asio::detached);
  }
  void timer(core::Clock::time_point deadline) { timer_at_ = deadline; }

  // The next item, into `out` (a value of the caller's, so that a frame is
  // not carried through a coroutine's own storage).
  awaitable<void> next(LoopItem& out) {
    while (true) {
      wake_->reset();
      if (poll(out)) co_return;
      co_await wake_->wait_until(clock_, timer_at_.value_or(core::Clock::time_point::max()));
    }
  }

  // Stops watching one source. What it holds already is returned, in order.
  std::vector<LoopItem> stop(Source s) {
    std::vector<LoopItem> own;
    LoopItem item;
    while (take(s, item)) own.push_back(std::move(item));
    unwatch(s);
    return own;
  }

  // Stops every source and returns whatever is left: what was posted, then
  // what each receiver holds.
  std::vector<LoopItem> stop_all() {
    receiver_stop_.request_stop();
    timer_at_.reset();
    std::vector<LoopItem> left;
    while (auto r = posted_rx_.try_recv()) left.push_back(std::move(*r));
    for (std::size_t i = 0; i < kReceivers; ++i) {
      auto own = stop(static_cast<Source>(i));
      for (auto& o : own) left.push_back(std::move(o));
    }
    return left;
  }

 private:
  static constexpr std::size_t kReceivers = static_cast<std::size_t>(Source::count);

  template <typename T>
  void watch(std::shared_ptr<core::Receiver<T>>& slot, std::shared_ptr<core::Receiver<T>> rx) {
    slot = std::move(rx);
    slot->set_wakeup(wake_);
  }

  void unwatch(Source s) {
    switch (s) {
      case Source::audio: return forget(audio_);
      case Source::control: return forget(control_);
      case Source::stream: return forget(stream_);
      case Source::count: break;
    }
  }

  template <typename T>
  static void forget(std::shared_ptr<core::Receiver<T>>& slot) {
    if (slot) slot->set_wakeup(nullptr);
    slot.reset();
  }

  // Takes one value (or the end) of a watched receiver into `out`. A
  // receiver is dropped from the watch once its end is taken.
  template <typename T, typename Wrap>
  static bool take_from(std::shared_ptr<core::Receiver<T>>& slot, LoopItem& out) {
    if (!slot) return false;
    auto r = slot->try_recv();
    if (!r && r.error() == core::ChannelError::empty) return false;
    const bool closed = !r;
    out.template emplace<Wrap>(Wrap{std::move(r)});
    if (closed) forget(slot);
    return true;
  }

  bool take(Source s, LoopItem& out) {
    switch (s) {
      case Source::audio: return take_from<LinkFrame, item::AudioIn>(audio_, out);
      case Source::control: return take_from<std::uint8_t, item::ControlIn>(control_, out);
      case Source::stream: return take_from<StreamEvent, item::StreamIn>(stream_, out);
      case Source::count: break;
    }
    return false;
  }

  bool poll(LoopItem& out) {
    if (auto r = posted_rx_.try_recv()) {
      out = std::move(*r);
      return true;
    }
    if (timer_at_ && clock_.now() >= *timer_at_) {
      timer_at_.reset();
      out.emplace<item::TimerFired>();
      return true;
    }
    for (std::size_t i = 0; i < kReceivers; ++i) {
      const auto s = static_cast<Source>((first_ + i) % kReceivers);
      if (take(s, out)) {
        first_ = (static_cast<std::size_t>(s) + 1) % kReceivers;
        return true;
      }
    }
    return false;
  }

  asio::any_io_executor executor_;
  core::Clock& clock_;
  std::shared_ptr<core::Wakeup> wake_;
  core::Sender<LoopItem> posted_tx_;
  core::Receiver<LoopItem> posted_rx_;
  std::stop_source receiver_stop_;
  std::shared_ptr<core::Receiver<LinkFrame>> audio_;
  std::shared_ptr<core::Receiver<std::uint8_t>> control_;
  std::shared_ptr<core::Receiver<StreamEvent>> stream_;
  std::optional<core::Clock::time_point> timer_at_;
  std::size_t first_ = 0;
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
    Waits waits(executor_, clock());
    waits.receiver(events_);
    waits.timer(clock().now() + delay);
    // A control channel already closed ends the wait at once.
    waits.control(control_);
    while (true) {
      LoopItem next;
      co_await waits.next(next);
      if (std::holds_alternative<item::ReceiverGone>(next)) co_return Wait::gone;
      bool elapsed = std::holds_alternative<item::TimerFired>(next);
      std::vector<LoopItem> control;
      if (elapsed) {
        // A control byte that came with the timer still counts.
        control = waits.stop_all();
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
    Waits waits(executor_, clock());
    waits.receiver(events_);
    std::stop_source stop;
    asio::co_spawn(executor_,
                   create_detached(client_, context_.blocking, &clock(), clone_translation_params(params_),
                                   stop.get_token(), waits.sender()),
                   asio::detached);
    while (true) {
      LoopItem next;
      co_await waits.next(next);
      if (std::holds_alternative<item::ReceiverGone>(next)) {
        stop.request_stop();
        co_return std::nullopt;
      }
      if (auto* created = std::get_if<item::Created>(&next)) {
        auto result = std::move(created->r);
        waits.stop_all();
        co_return std::move(result);
      }
    }
  }

  StreamSessionContext session_context() {
    StreamSessionContext c;
    c.connection.executor = core::make_strand_on(context_.executor);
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
  void flush_audio_before_finish(Waits& waits) {
    auto taken = waits.stop(Source::audio);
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

    Waits waits(executor_, clock());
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
      LoopItem next;
      co_await waits.next(next);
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
        auto waiting = waits.stop(Source::control);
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
          flush_audio_before_finish(waits);
          send_word(ControlWord::finish);
        } else {
          waits.stop(Source::audio);
          send_word(ControlWord::cancel);
        }
        waits.stop(Source::control);
        continue;
      }
      auto& s = std::get<item::StreamIn>(next);
      if (!s.r) {
        // The session ended without a word: replace it as it is.
        leave_session(waits);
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

  // Leaves the current session for the next: what the link's receivers
  // still hold is kept for the next session or the restart wait.
  void leave_session(Waits& waits) {
    auto left_items = waits.stop_all();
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
      leave_session(waits);
      co_return true;
    }
    // Drain: the speech still coming is played; the rest is moot.
    waits.stop(Source::audio);
    waits.stop(Source::control);
    waits.timer(clock().now() + kDrain);
    while (true) {
      LoopItem next;
      co_await waits.next(next);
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
    waits.stop_all();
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
