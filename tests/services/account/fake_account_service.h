// A local stand-in for the Omvi web account service, written from the
// service's side of the protocol (it shares no code with the client):
//
// - POST "/api/auth/device/code" hands out a new device code (or a queued
//   reply); the code's lifetime and interval are settable;
// - POST "/api/auth/device/token" answers "authorization_pending" until a
//   test approves, denies or expires the code (or after `approve_after`
//   pending polls); queued replies (slow_down, anything) go first;
// - GET "/api/auth/token" turns a valid session token (Bearer) into a new
//   access token {"token": ...}, else 401; queued replies go first;
// - GET "/api/auth/get-session" answers {"session":…,"user":{id,email}} for a
//   valid session, else 401; queued replies go first;
// - GET "/api/billing" answers the billing body that was set (default {});
// - POST "/api/auth/sign-out" invalidates the session token it carries.
//
// Everything received is recorded by the server base; count() counts by path.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "tests/services/common/test_server.h"

namespace omvi::testing {

class FakeAccountService {
 public:
  FakeAccountService();
  ~FakeAccountService();  // stops the server first: its handlers use the members

  TestServer& server() { return server_; }
  std::string base_url() const { return server_.http_url(); }

  struct User {
    std::string id;
    std::string email;
  };

  // Device codes. Any thread.
  struct CodeOptions {
    std::optional<std::uint64_t> expires_in = 900;  // none: member left out
    std::optional<std::uint64_t> interval = 5;      // none: member left out
    bool complete_uri = true;                       // send verification_uri_complete
  };
  void set_code_options(CodeOptions options);
  void queue_code_reply(HttpReply reply);
  // The device code of the n-th code handed out (from 1), once handed out.
  std::optional<std::string> device_code(std::size_t n) const;
  std::string user_code_of(const std::string& device_code) const;
  void approve(const std::string& device_code, User user, std::optional<std::uint64_t> session_expires_in = std::nullopt);
  void deny(const std::string& device_code);
  void expire(const std::string& device_code);
  // Approves every code after it has answered `pending_polls` pending polls.
  void approve_after(std::size_t pending_polls, User user);
  void queue_device_token_reply(HttpReply reply);

  // Sessions. Any thread.
  // A valid session for `user`; returns its token.
  std::string add_session(User user);
  bool session_valid(const std::string& session_token) const;
  void queue_token_reply(HttpReply reply);
  void queue_get_session_reply(HttpReply reply);
  void set_billing_reply(HttpReply reply);
  // Every access token issued so far, in order.
  std::vector<std::string> access_tokens() const;
  // Called (on the server thread) with every access token issued.
  void on_token_issued(std::function<void(const std::string&)> fn);

  std::size_t count(const std::string& path) const;
  std::vector<RecordedRequest> requests_to(const std::string& path) const;

 private:
  HttpReply device_code_reply(const RecordedRequest& r);
  HttpReply device_token_reply(const RecordedRequest& r);
  HttpReply token_reply(const RecordedRequest& r);
  HttpReply get_session_reply(const RecordedRequest& r);
  HttpReply billing_reply(const RecordedRequest& r);
  HttpReply sign_out_reply(const RecordedRequest& r);
  std::optional<std::string> bearer_session(const RecordedRequest& r) const;  // under mutex_

  enum class CodeState { pending, approved, denied, expired };
  struct Code {
    std::string user_code;
    CodeState state = CodeState::pending;
    User user;
    std::optional<std::uint64_t> session_expires_in;
    std::size_t pending_polls = 0;
  };

  TestServer server_;
  mutable std::mutex mutex_;
  CodeOptions code_options_;
  std::vector<std::string> device_codes_;
  std::map<std::string, Code> codes_;
  std::optional<std::pair<std::size_t, User>> approve_after_;
  std::map<std::string, User> sessions_;  // valid session tokens
  std::vector<std::string> access_tokens_;
  std::deque<HttpReply> code_replies_, device_token_replies_, token_replies_, get_session_replies_;
  HttpReply billing_{200, {}, "{}"};
  std::function<void(const std::string&)> on_token_;
  int next_ = 1;
};

}  // namespace omvi::testing
