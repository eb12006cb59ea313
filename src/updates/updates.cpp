/*
 * Runs the update schedule and holds the package that is ready to install. update_task checks that
 * updates can work at all, tidies old trees, then alternates check passes with sleeps. In a pass,
 * check_and_download sends each blocking step to the single pool thread with co_spawn and resumes
 * with its result on its own executor. The stored package is shared between threads behind a
 * mutex, and the coroutines hold the Updates by shared_ptr so that it outlives them.
 */
#include "updates/updates.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async_sleep.h"
#include "updates/minisign.h"

namespace omvi::updates {
namespace {

namespace asio = boost::asio;

// Plain functions, not capturing coroutine lambdas (GCC 12 destroys such
// captures twice when handed to co_spawn), with no aggregate argument built
// inside a co_await expression (GCC 12 destroys those twice as well): each
// operation is made in a statement of its own. The results are optional
// because co_spawn needs a default-constructible one.
using CheckResult = Result<std::optional<Release>, std::string>;
using DownloadResult = Result<std::vector<std::uint8_t>, std::string>;
// The raw pointer is good only while the awaiting coroutine keeps its shared_ptr to the Updates.
// The returned optional is always filled; an exception comes out of the co_await instead, so
// callers dereference without a test.
asio::awaitable<std::optional<CheckResult>> check_on(const Updater* u, std::stop_token stop) {
  co_return u->check(std::move(stop));
}
asio::awaitable<std::optional<DownloadResult>> download_on(const Updater* u, std::shared_ptr<const Release> r,
                                                          std::stop_token stop) {
  co_return u->download(*r, std::move(stop));
}
asio::awaitable<void> tidy_on(std::shared_ptr<const InstallLayout> layout) {
  remove_other_versions(*layout);
  co_return;
}

}  // namespace

Updates::Updates(std::chrono::system_clock::time_point started, UpdaterConfig config,
                 Result<InstallLayout, std::string> layout, core::LogSink& log)
    : started(started), updater_(std::move(config)), log_(log, "update") {
  // Either layout_ or why_off_ is set, never both; update_task logs the reason when there is no
  // layout.
  if (layout) {
    layout_ = std::move(*layout);
  } else {
    why_off_ = layout.error();
  }
}

Updates::~Updates() {
  // The order matters: the stop request ends a transfer under way, stop() drops queued work, and
  // join() waits for the running function, which still uses updater_, before the members go.
  stop_.request_stop();
  pool_.stop();
  pool_.join();
}

std::optional<std::string> Updates::ready_version() const {
  std::lock_guard lock(mutex_);
  if (!ready_) return std::nullopt;
  return ready_->release.version;
}

std::shared_ptr<const ReadyUpdate> Updates::ready() const {
  std::lock_guard lock(mutex_);
  return ready_;
}

void Updates::store(std::shared_ptr<const ReadyUpdate> update) {
  // Declared before the lock, so it is destroyed after it: freeing a package of many megabytes
  // would otherwise keep readers waiting on the mutex.
  std::shared_ptr<const ReadyUpdate> previous;
  std::lock_guard lock(mutex_);
  previous = std::move(ready_);  // released after the unlock
  ready_ = std::move(update);
}

asio::awaitable<void> check_and_download(std::shared_ptr<Updates> updates, UpdateHooks hooks, std::stop_token stop) {
  const auto& log = updates->log();
  // A default-made token can never be stopped, so the Updates' own token takes its place and
  // shut_down reaches the requests.
  if (!stop.stop_possible()) stop = updates->stop_token();
  auto check = check_on(&updates->updater(), stop);
  // The star before co_await removes the optional that co_spawn needed. What remains is a Result
  // holding an optional release, hence the two tests below and the double star.
  auto offered = std::move(*co_await asio::co_spawn(updates->pool(), std::move(check), asio::use_awaitable));
  if (!offered) {
    log.info("update: " + offered.error());
    co_return;
  }
  if (!*offered) co_return;
  auto release = std::make_shared<const Release>(std::move(**offered));
  // The endpoint goes on offering the same release while the old version runs; a different newer
  // one is downloaded and replaces the stored package.
  if (updates->ready_version() == release->version) co_return;  // no second download, no second event
  log.info("update: " + release->version + " found, downloading");
  auto download = download_on(&updates->updater(), release, stop);
  auto bytes = std::move(*co_await asio::co_spawn(updates->pool(), std::move(download), asio::use_awaitable));
  if (!bytes) {
    log.info("update: " + bytes.error());
    co_return;
  }
  auto ready = std::make_shared<ReadyUpdate>();
  ready->release = *release;
  ready->bytes = std::move(*bytes);

  // Measured after the download: 179 s after the start still installs at once, 180 s does not.
  const auto since_start = hooks.wall->now() - updates->started;
  if (since_start >= std::chrono::system_clock::duration::zero() && since_start < kInstallAtOnceWindow &&
      hooks.install_now) {
    // `ready` is passed on but also kept here, so the package can still be stored if the install
    // comes back.
    auto install = hooks.install_now(ready);
    co_await std::move(install);  // back only when refused or failed
  }

  // Copied first, because `ready` is empty after the move. Storing precedes announcing, so whoever
  // reacts to the event finds the package.
  const std::string version = ready->release.version;
  updates->store(std::move(ready));
  if (hooks.announce) hooks.announce(version);
}

asio::awaitable<void> update_task(std::shared_ptr<Updates> updates, UpdateHooks hooks, core::Clock* clock,
                                  std::stop_token stop) {
  if (!updates->updater().enabled()) {
    updates->log().info("update: checks off (no release endpoint configured)");
    co_return;
  }
  if (!updates->layout()) {
    updates->log().info("update: checks off: " + updates->why_off());
    co_return;
  }
  // With an unreadable key no package could pass verification, so the task ends before it
  // downloads anything.
  if (auto key = parse_minisign_key(updates->updater().config().public_key); !key) {
    updates->log().warn("update: checks off: " + key.error());
    co_return;
  }
  // The version that runs now has started: trees of older versions can go.
  auto tidy = tidy_on(std::make_shared<const InstallLayout>(*updates->layout()));
  // Awaited, so the tidying is over before this task's first pass can install a new tree.
  co_await asio::co_spawn(updates->pool(), std::move(tidy), asio::use_awaitable);
  if (!co_await core::sleep_for(*clock, kFirstCheckDelay, stop)) co_return;
  for (;;) {
    // A failed check or download is only logged, and the next try comes a full period later, six
    // hours.
    auto pass = check_and_download(updates, hooks, stop);
    co_await std::move(pass);
    if (!co_await core::sleep_for(*clock, kCheckPeriod, stop)) co_return;
  }
}

}  // namespace omvi::updates
