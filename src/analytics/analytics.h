// The analytics record and its events. One Analytics lives in managed state
// (not a global): the setup hook starts it from "analytics.json", the account
// work identifies and forgets the user through account::AnalyticsIdentity, and
// every part of the program reports events with track(), from any thread.
//
// The record sits behind one mutex held only for short reads and changes;
// "analytics.json" is written atomically outside it (a newer record's write
// is never overtaken by an older one), and bodies are built and posted
// outside it by the sender thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "account/account_state.h"
#include "analytics/analytics_file.h"
#include "analytics/event_sender.h"
#include "core/json.h"
#include "core/log.h"

namespace omvi::analytics {

struct Record {
  std::string install_id;
  bool enabled = true;
  std::optional<std::string> version;
  std::optional<std::string> joined;
  std::optional<std::filesystem::path> path;  // of "analytics.json"; none: kept in memory
  std::optional<std::string> user_id;         // memory only

  bool operator==(const Record&) const = default;
};

struct AnalyticsConfig {
  SenderOptions sender;
  std::string api_key;
};

// The build settings OMVI_ANALYTICS_URL and OMVI_ANALYTICS_KEY, each replaced
// by the environment variable of the same name when that is set. Any thread.
AnalyticsConfig analytics_config_from_build();

// An event that start() asks to send once the stored user is known.
struct PendingEvent {
  std::string name;
  core::Json properties;
};

class Analytics final : public account::AnalyticsIdentity {
 public:
  Analytics(AnalyticsConfig config, core::LogSink& log);

  // Reads "analytics.json" at `path` (none: no configuration directory),
  // rewrites it for this version and publishes the record; returns the start
  // events ("app_installed" or "app_updated" {"from"}, then "app_opened") for
  // send_start_events(). Blocking (a small file write); the setup hook.
  std::vector<PendingEvent> start(std::optional<std::filesystem::path> path);

  // The signed-in user of the stored session, read off the main thread: taken
  // as the user unless identify() already set one. Then the start events go
  // out with it. Any thread.
  void send_start_events(std::optional<std::string> stored_user_id, const std::vector<PendingEvent>& events);

  // Queues one event (dropped before start() and while disabled). Never waits
  // on the network. Any thread.
  void track(std::string_view event, const core::Json& properties);

  // account::AnalyticsIdentity. Any thread.
  void identify(const std::string& user_id, const std::optional<std::string>& email) override;
  void reset_identity() override;

  // The page commands. Any thread.
  bool enabled() const;                 // true before start()
  void set_enabled(bool on);            // nothing before start()
  // Drops an invalid name silently; filters the properties (page rules).
  void track_page_event(std::string_view event, const core::Json* properties);

  // The record (none before start()). Any thread.
  std::optional<Record> record() const;
  const EventSender& sender() const { return sender_; }

 private:
  // Builds the body and queues it; never under mutex_.
  void send(std::string_view event, std::string_view distinct_id, const core::Json& properties);
  struct Snapshot {
    std::uint64_t sequence = 0;
    std::filesystem::path path;
    Saved saved;
  };
  // Called with mutex_ held: what must be written, with its sequence number.
  std::optional<Snapshot> snapshot_locked();
  // Without mutex_: writes the snapshot unless a newer one was written.
  void save(const std::optional<Snapshot>& snapshot);

  std::string api_key_;
  core::Logger log_;
  mutable std::mutex mutex_;
  std::optional<Record> record_;
  std::uint64_t save_sequence_ = 0;  // under mutex_
  std::mutex file_mutex_;
  std::uint64_t written_sequence_ = 0;  // under file_mutex_
  EventSender sender_;
};

}  // namespace omvi::analytics
