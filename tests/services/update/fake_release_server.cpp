/*
 * Answers update checks with replies stored beforehand by a test. Two route handlers count the
 * request and copy out the stored reply under one mutex, which the setters and counters also take,
 * so a new reply applies from the next request on. Until a description is set, the answer is a
 * 404.
 */
#include "tests/services/update/fake_release_server.h"

#include <nlohmann/json.hpp>

namespace omvi::testing {

FakeReleaseServer::FakeReleaseServer() {
  description_.status = 404;
  description_.body = "{}";
  server_.route("GET", "/updates/*", [this](const RecordedRequest&) {
    std::lock_guard lock(mutex_);
    ++description_count_;
    return description_;
  });
  server_.route("GET", "/packages/*", [this](const RecordedRequest& request) {
    std::lock_guard lock(mutex_);
    ++package_count_;
    // The key is the path after the prefix: "/packages/a.bin" looks up "a.bin", so set_package()
    // needs that exact name.
    const auto it = packages_.find(request.path.substr(std::string("/packages/").size()));
    if (it == packages_.end()) return HttpReply{404, {}, "missing", "text/plain"};
    return it->second;
  });
}

FakeReleaseServer::~FakeReleaseServer() { server_.stop(); }

void FakeReleaseServer::set_description(HttpReply reply) {
  std::lock_guard lock(mutex_);
  description_ = std::move(reply);
}

void FakeReleaseServer::set_release(const std::string& version, const std::string& url, const std::string& signature) {
  // ordered_json keeps the keys as listed; plain json would sort them.
  nlohmann::ordered_json body = {{"version", version},
                                 {"url", url},
                                 {"signature", signature},
                                 {"notes", "Fixes"},
                                 {"pub_date", "2026-12-01T00:00:00Z"}};
  HttpReply reply;
  reply.body = body.dump();
  // set_description() locks the non-recursive mutex itself, so it must not be held here.
  set_description(std::move(reply));
}

void FakeReleaseServer::set_package(const std::string& name, HttpReply reply) {
  std::lock_guard lock(mutex_);
  packages_[name] = std::move(reply);
}

std::size_t FakeReleaseServer::description_requests() const {
  std::lock_guard lock(mutex_);
  return description_count_;
}

std::size_t FakeReleaseServer::package_requests() const {
  std::lock_guard lock(mutex_);
  return package_count_;
}

}  // namespace omvi::testing
