/*
 * Keeps one analytics record in memory, mirrors it to disk and turns calls into queued events.
 * Until start() publishes the record, tracking, identifying, resetting and switching on or off do
 * nothing. A change to the saved fields is made under mutex_, a numbered snapshot is taken under
 * the same lock, and save() writes it after the lock is released. Events carry the user id when
 * there is one and the install id otherwise.
 */
#include "analytics/analytics.h"

#include "core/build_info.h"
#include "core/env.h"
#include "core/file_io.h"
#include "core/uuid.h"
#include "analytics/event_body.h"

namespace omvi::analytics {

AnalyticsConfig analytics_config_from_build() {
  AnalyticsConfig config;
  config.sender.base_url = core::env_text("OMVI_ANALYTICS_URL").value_or(std::string(core::kAnalyticsUrl));
  config.api_key = core::env_text("OMVI_ANALYTICS_KEY").value_or(std::string(core::kAnalyticsKey));
  return config;
}

Analytics::Analytics(AnalyticsConfig config, core::LogSink& log)
    : api_key_(std::move(config.api_key)), log_(log, "analytics"), sender_(std::move(config.sender), log) {}

std::vector<PendingEvent> Analytics::start(std::optional<std::filesystem::path> path) {
  std::optional<Saved> saved;
  if (path) {
    // The limit is 65,536 bytes. Without a path, or when either the read or the parse gives
    // nothing, `saved` stays empty and this counts as a fresh install with a new id.
    if (auto text = core::read_file(*path, 64 << 10)) saved = read_saved(*text);
  }
  Record record;
  std::optional<std::string> previous_version;
  const bool fresh = !saved;
  if (saved) {
    record.install_id = saved->install_id;
    record.enabled = saved->enabled;
    record.joined = saved->joined;
    previous_version = saved->version;
  } else {
    record.install_id = core::uuid_v4();
  }
  record.version = std::string(core::kAppVersion);
  record.path = std::move(path);

  std::optional<Snapshot> snapshot;
  {
    std::lock_guard lock(mutex_);
    record_ = std::move(record);
    snapshot = snapshot_locked();
  }
  save(snapshot);

  std::vector<PendingEvent> events;
  // With "0.1.8" saved and 0.1.9 running, app_updated carries from "0.1.8". A saved record without
  // a version yields app_opened alone, as there is nothing to compare.
  if (fresh) {
    events.push_back({"app_installed", core::Json::object()});
  } else if (previous_version && *previous_version != core::kAppVersion) {
    events.push_back({"app_updated", core::Json{{"from", *previous_version}}});
  }
  events.push_back({"app_opened", core::Json::object()});
  return events;
}

void Analytics::send_start_events(std::optional<std::string> stored_user_id, const std::vector<PendingEvent>& events) {
  {
    std::lock_guard lock(mutex_);
    // user_id is not among the saved fields, so this change needs no snapshot and no write.
    if (record_ && !record_->user_id && stored_user_id) record_->user_id = std::move(stored_user_id);
  }
  for (const auto& event : events) track(event.name, event.properties);
}

void Analytics::track(std::string_view event, const core::Json& properties) {
  std::string distinct_id;
  {
    std::lock_guard lock(mutex_);
    if (!record_ || !record_->enabled) return;
    distinct_id = record_->user_id ? *record_->user_id : record_->install_id;
  }
  send(event, distinct_id, properties);
}

void Analytics::send(std::string_view event, std::string_view distinct_id, const core::Json& properties) {
  if (!sender_.active()) return;
  (void)sender_.post(event_body(api_key_, event, distinct_id, properties));
}

void Analytics::identify(const std::string& user_id, const std::optional<std::string>& email) {
  std::optional<Snapshot> snapshot;
  std::string install_id;
  {
    std::lock_guard lock(mutex_);
    if (!record_) return;
    record_->user_id = user_id;
    // The user id is taken even while disabled, so events use it once analytics is switched on.
    // `joined` stays unchanged in that case, which lets a later identify() still send "$identify".
    // When `joined` already names this user, the link was made before and is not sent again.
    if (!record_->enabled || record_->joined == user_id) return;
    record_->joined = user_id;
    // Copied under the lock, because reset_identity() on another thread may replace the id before
    // the event is built.
    install_id = record_->install_id;
    snapshot = snapshot_locked();
  }
  save(snapshot);
  core::Json set = core::Json::object();
  if (email) set["email"] = *email;
  send("$identify", user_id, core::Json{{"$anon_distinct_id", install_id}, {"$set", std::move(set)}});
}

void Analytics::reset_identity() {
  std::optional<Snapshot> snapshot;
  {
    std::lock_guard lock(mutex_);
    // With no user to forget, the install id is kept; otherwise each call would make this install
    // look like a new one.
    if (!record_ || (!record_->user_id && !record_->joined)) return;
    record_->user_id.reset();
    record_->joined.reset();
    // The old install id was tied to the user by "$identify", so later events need a new one to
    // stay apart from that user.
    record_->install_id = core::uuid_v4();
    snapshot = snapshot_locked();
  }
  save(snapshot);
}

bool Analytics::enabled() const {
  std::lock_guard lock(mutex_);
  return !record_ || record_->enabled;
}

void Analytics::set_enabled(bool on) {
  std::optional<Snapshot> snapshot;
  {
    std::lock_guard lock(mutex_);
    if (!record_) return;
    record_->enabled = on;
    snapshot = snapshot_locked();
  }
  save(snapshot);
}

void Analytics::track_page_event(std::string_view event, const core::Json* properties) {
  if (!is_valid_page_event_name(event)) return;
  track(event, page_event_properties(properties));
}

std::optional<Record> Analytics::record() const {
  std::lock_guard lock(mutex_);
  return record_;
}

std::optional<Analytics::Snapshot> Analytics::snapshot_locked() {
  if (!record_ || !record_->path) return std::nullopt;
  // Numbering under mutex_ makes the sequence follow the order of the changes, whichever thread
  // reaches the file first.
  return Snapshot{++save_sequence_, *record_->path,
                  Saved{record_->install_id, record_->enabled, record_->version, record_->joined}};
}

void Analytics::save(const std::optional<Snapshot>& snapshot) {
  if (!snapshot) return;
  std::lock_guard lock(file_mutex_);
  // If snapshots 4 and 5 race and 5 gets file_mutex_ first, 4 then finds written_sequence_ at 5
  // and is dropped.
  if (snapshot->sequence <= written_sequence_) return;  // a newer record is on disk already
  written_sequence_ = snapshot->sequence;
  // A failed write is not reported: the record stays in memory and the next
  // change tries again.
  if (auto written = core::write_file_atomic(snapshot->path, write_saved(snapshot->saved)); !written)
    log_.debug("analytics.json not written: " + written.error().message);
}

}  // namespace omvi::analytics
