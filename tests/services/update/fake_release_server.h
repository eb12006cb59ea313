// A local release server for update tests: serves a release description at
// "/updates/linux-x86_64.json" and packages under "/packages/", each answer
// settable (status, body, a stall before answering, a dropped connection),
// and counts the requests of each kind.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>

#include "tests/services/common/test_server.h"

namespace omvi::testing {

class FakeReleaseServer {
 public:
  FakeReleaseServer();
  ~FakeReleaseServer();  // stops the server first: its handlers use the members

  // The endpoint template for the program ("…/updates/{{target}}-{{arch}}.json").
  std::string endpoint_template() const { return server_.http_url("/updates/{{target}}-{{arch}}.json"); }
  std::string package_url(const std::string& name) const { return server_.http_url("/packages/" + name); }

  // What the description request answers.
  void set_description(HttpReply reply);
  // {"version","url","signature","notes","pub_date"} with status 200.
  void set_release(const std::string& version, const std::string& url, const std::string& signature);
  // What a package request answers (by file name under /packages/).
  void set_package(const std::string& name, HttpReply reply);

  std::size_t description_requests() const;
  std::size_t package_requests() const;

  TestServer& server() { return server_; }

 private:
  mutable std::mutex mutex_;
  HttpReply description_;
  std::map<std::string, HttpReply> packages_;
  std::size_t description_count_ = 0;
  std::size_t package_count_ = 0;
  TestServer server_;
};

}  // namespace omvi::testing
