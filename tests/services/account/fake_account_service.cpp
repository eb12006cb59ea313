/*
 * Answers the account endpoints of a test server from in-memory state, so that a client can log in
 * by device code, fetch access tokens and sign out. A code is handed out, polled until it is
 * approved, then traded for a session token, which the GET endpoints and sign-out look up from the
 * Bearer header. Reply methods run on the server thread while tests call the public methods from
 * their own, so both lock mutex_ around the shared maps, queues and counter. A queued reply goes
 * out before the request is even checked.
 */
#include "tests/services/account/fake_account_service.h"

#include <nlohmann/json.hpp>

namespace omvi::testing {
namespace {

using json = nlohmann::ordered_json;

HttpReply json_reply(int status, const json& body) { return HttpReply{status, {}, body.dump()}; }
HttpReply oauth_error(const char* error) { return json_reply(400, json{{"error", error}}); }

std::optional<HttpReply> pop(std::deque<HttpReply>& queue) {
  if (queue.empty()) return std::nullopt;
  HttpReply r = std::move(queue.front());
  queue.pop_front();
  return r;
}

}  // namespace

FakeAccountService::FakeAccountService() {
  server_.route("POST", "/api/auth/device/code", [this](const RecordedRequest& r) { return device_code_reply(r); });
  server_.route("POST", "/api/auth/device/token", [this](const RecordedRequest& r) { return device_token_reply(r); });
  server_.route("GET", "/api/auth/token", [this](const RecordedRequest& r) { return token_reply(r); });
  server_.route("GET", "/api/auth/get-session", [this](const RecordedRequest& r) { return get_session_reply(r); });
  server_.route("GET", "/api/billing", [this](const RecordedRequest& r) { return billing_reply(r); });
  server_.route("POST", "/api/auth/sign-out", [this](const RecordedRequest& r) { return sign_out_reply(r); });
}

FakeAccountService::~FakeAccountService() { server_.stop(); }

void FakeAccountService::set_code_options(CodeOptions options) {
  std::lock_guard lock(mutex_);
  code_options_ = options;
}
void FakeAccountService::queue_code_reply(HttpReply reply) {
  std::lock_guard lock(mutex_);
  code_replies_.push_back(std::move(reply));
}
// n counts from 1, so device_code(1) reads index 0; 0 or a number not yet reached gives none. A
// code stays in this list after it has been redeemed.
std::optional<std::string> FakeAccountService::device_code(std::size_t n) const {
  std::lock_guard lock(mutex_);
  if (n == 0 || n > device_codes_.size()) return std::nullopt;
  return device_codes_[n - 1];
}
std::string FakeAccountService::user_code_of(const std::string& device_code) const {
  std::lock_guard lock(mutex_);
  auto it = codes_.find(device_code);
  // Empty for an unknown code and also for a redeemed one, whose entry device_token_reply()
  // erases.
  return it == codes_.end() ? std::string() : it->second.user_code;
}
void FakeAccountService::approve(const std::string& device_code, User user, std::optional<std::uint64_t> expires_in) {
  std::lock_guard lock(mutex_);
  // operator[] creates the entry if there is none, so a code the server did not hand out can be
  // approved too, with an empty user code.
  auto& c = codes_[device_code];
  c.state = CodeState::approved;
  c.user = std::move(user);
  c.session_expires_in = expires_in;
}
void FakeAccountService::deny(const std::string& device_code) {
  std::lock_guard lock(mutex_);
  codes_[device_code].state = CodeState::denied;
}
void FakeAccountService::expire(const std::string& device_code) {
  std::lock_guard lock(mutex_);
  codes_[device_code].state = CodeState::expired;
}
void FakeAccountService::approve_after(std::size_t pending_polls, User user) {
  std::lock_guard lock(mutex_);
  approve_after_ = {pending_polls, std::move(user)};
}
void FakeAccountService::queue_device_token_reply(HttpReply reply) {
  std::lock_guard lock(mutex_);
  device_token_replies_.push_back(std::move(reply));
}
std::string FakeAccountService::add_session(User user) {
  std::lock_guard lock(mutex_);
  // One counter numbers device codes, sessions and access tokens, so names do not repeat: after
  // device-1 comes session-2, then access-3.
  std::string token = "session-" + std::to_string(next_++);
  sessions_[token] = std::move(user);
  return token;
}
bool FakeAccountService::session_valid(const std::string& token) const {
  std::lock_guard lock(mutex_);
  return sessions_.count(token) != 0;
}
void FakeAccountService::queue_token_reply(HttpReply reply) {
  std::lock_guard lock(mutex_);
  token_replies_.push_back(std::move(reply));
}
void FakeAccountService::queue_get_session_reply(HttpReply reply) {
  std::lock_guard lock(mutex_);
  get_session_replies_.push_back(std::move(reply));
}
void FakeAccountService::set_billing_reply(HttpReply reply) {
  std::lock_guard lock(mutex_);
  billing_ = std::move(reply);
}
std::vector<std::string> FakeAccountService::access_tokens() const {
  std::lock_guard lock(mutex_);
  return access_tokens_;
}
void FakeAccountService::on_token_issued(std::function<void(const std::string&)> fn) {
  std::lock_guard lock(mutex_);
  on_token_ = std::move(fn);
}

std::size_t FakeAccountService::count(const std::string& path) const { return requests_to(path).size(); }

std::vector<RecordedRequest> FakeAccountService::requests_to(const std::string& path) const {
  std::vector<RecordedRequest> out;
  for (auto& r : server_.requests())
    if (r.path == path) out.push_back(std::move(r));
  return out;
}

std::optional<std::string> FakeAccountService::bearer_session(const RecordedRequest& r) const {
  auto auth = r.header("authorization");
  // rfind at position 0 tests for a prefix; it is case-sensitive, and substr(7) skips the seven
  // characters of "Bearer ".
  if (!auth || auth->rfind("Bearer ", 0) != 0) return std::nullopt;
  auto token = auth->substr(7);
  if (!sessions_.count(token)) return std::nullopt;
  return token;
}

HttpReply FakeAccountService::device_code_reply(const RecordedRequest& r) {
  std::lock_guard lock(mutex_);
  if (auto queued = pop(code_replies_)) return *queued;
  // With exceptions off, bad JSON yields a discarded value, which is not an object and so ends in
  // the 400 reply.
  auto body = json::parse(r.body, nullptr, false);
  if (!body.is_object() || body.value("client_id", "") != "omvi-desktop") return oauth_error("invalid_client");
  const int n = next_++;
  const std::string device = "device-" + std::to_string(n);
  const std::string user = "CODE-" + std::to_string(n);
  device_codes_.push_back(device);
  codes_[device].user_code = user;
  json out{{"device_code", device}, {"user_code", user}, {"verification_uri", server_.http_url("/device")}};
  if (code_options_.complete_uri) out["verification_uri_complete"] = server_.http_url("/device?code=" + user);
  if (code_options_.expires_in) out["expires_in"] = *code_options_.expires_in;
  if (code_options_.interval) out["interval"] = *code_options_.interval;
  return json_reply(200, out);
}

HttpReply FakeAccountService::device_token_reply(const RecordedRequest& r) {
  HttpReply reply;
  {
    std::lock_guard lock(mutex_);
    if (auto queued = pop(device_token_replies_)) return *queued;
    auto body = json::parse(r.body, nullptr, false);
    if (!body.is_object() || body.value("grant_type", "") != "urn:ietf:params:oauth:grant-type:device_code" ||
        body.value("client_id", "") != "omvi-desktop")
      return oauth_error("invalid_request");
    auto it = codes_.find(body.value("device_code", ""));
    // Unknown codes and codes already redeemed both end here.
    if (it == codes_.end()) return oauth_error("invalid_grant");
    auto& code = it->second;
    // The count is compared before this poll adds to it: with approve_after(2, user) the first two
    // polls answer pending (counts 0 and 1) and the third finds 2 and is approved; with 0 the
    // first poll succeeds. A code already denied or expired is not touched.
    if (code.state == CodeState::pending && approve_after_ && code.pending_polls >= approve_after_->first) {
      code.state = CodeState::approved;
      code.user = approve_after_->second;
    }
    switch (code.state) {
      case CodeState::pending:
        ++code.pending_polls;
        return oauth_error("authorization_pending");
      case CodeState::denied:
        return oauth_error("access_denied");
      case CodeState::expired:
        return oauth_error("expired_token");
      case CodeState::approved:
        break;
    }
    const std::string token = "session-" + std::to_string(next_++);
    sessions_[token] = code.user;
    json out{{"access_token", token}, {"token_type", "Bearer"}};
    if (code.session_expires_in) out["expires_in"] = *code.session_expires_in;
    codes_.erase(it);  // a code yields one session
    reply = json_reply(200, out);
  }
  return reply;
}

HttpReply FakeAccountService::token_reply(const RecordedRequest& r) {
  std::function<void(const std::string&)> notify;
  std::string token;
  {
    std::lock_guard lock(mutex_);
    // A queued reply is neither listed in access_tokens_ nor passed to the callback, even if its
    // body holds a token.
    if (auto queued = pop(token_replies_)) return *queued;
    if (!bearer_session(r)) return json_reply(401, json{{"error", "unauthorized"}});
    token = "access-" + std::to_string(next_++);
    access_tokens_.push_back(token);
    // The callback is copied under the lock and called after its release, so it may call methods
    // of this class, which lock the same non-recursive mutex. It runs before the reply is sent.
    notify = on_token_;
  }
  if (notify) notify(token);
  return json_reply(200, json{{"token", token}});
}

HttpReply FakeAccountService::get_session_reply(const RecordedRequest& r) {
  std::lock_guard lock(mutex_);
  if (auto queued = pop(get_session_replies_)) return *queued;
  auto token = bearer_session(r);
  if (!token) return json_reply(401, nullptr);
  // bearer_session() found the token under this same lock, so operator[] cannot insert an empty
  // user here.
  const auto& user = sessions_[*token];
  return json_reply(200, json{{"session", {{"token", *token}}}, {"user", {{"id", user.id}, {"email", user.email}}}});
}

HttpReply FakeAccountService::billing_reply(const RecordedRequest& r) {
  std::lock_guard lock(mutex_);
  if (!bearer_session(r)) return json_reply(401, nullptr);
  // The reply is copied, not taken, so each later request gets it again until set_billing_reply()
  // changes it.
  return billing_;
}

HttpReply FakeAccountService::sign_out_reply(const RecordedRequest& r) {
  std::lock_guard lock(mutex_);
  // Signing out answers success even when the header is absent or the token unknown; access tokens
  // issued before stay in the list.
  if (auto token = bearer_session(r)) sessions_.erase(*token);
  return json_reply(200, json{{"success", true}});
}

}  // namespace omvi::testing
