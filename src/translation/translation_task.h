// The task behind one translation link: a chain of service sessions.
//
// It creates a service session over HTTPS, streams it with
// stream_session_task, forwards the link's audio and stop word to it, relays
// what it reports as TranslationEvents, and replaces it after a restartable
// failure (with back-off, carrying the audio the service had not received
// into the next session). It ends with exactly one `Ended`, unless the
// events receiver is gone.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "translation/stream_message.h"
#include "translation/translation_link.h"

namespace omvi::translation {

// The wait before the next service session after `restart_count`
// consecutive restarts: 2^min(max(count - 1, 0), 5) s, capped at 5 s for a
// lost or refused connection (is_resumable_error) and at 30 s otherwise.
// Any thread.
std::chrono::seconds restart_delay(std::uint32_t restart_count, std::string_view restart_code);

// The utterances of one service session, merged from its source and
// translated transcripts. Any thread (one owner).
class TranscriptBook {
 public:
  // Merges `t` into its item (appended on first sight) and returns the
  // item as the link reports it, with id "g{generation}-{item_id}".
  translation_event::Transcript merge(const message::Transcript& t, std::uint32_t generation);
  void clear() { items_.clear(); }

 private:
  struct Item {
    std::string item_id;
    std::string translation;
    std::optional<std::string> source;
    bool final = false;
  };
  std::vector<Item> items_;  // one per utterance: a linear search is cheap
};

// What the task runs on.
struct TranslationTaskContext {
  boost::asio::any_io_executor executor;  // each service session gets a strand of it
  boost::asio::any_io_executor blocking;  // the HTTP requests
  TranslationTaskOptions options;
};

// The task body. Run it on a strand (start_translation_task spawns it on
// the runtime). Any coroutine.
boost::asio::awaitable<void> translation_task(TranslationTaskContext context, TranslationParams params,
                                              TranslationTaskEnds ends);

}  // namespace omvi::translation
