// Service requests against the local fake translation service, over real
// loopback sockets.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <stop_token>
#include <thread>

#include "net/http_client.h"
#include "tests/services/translation/fake_translation_service.h"
#include "translation/service_request.h"

namespace omvi::translation {
namespace {

using namespace std::chrono_literals;
using testing::FakeTranslationService;
using testing::HttpReply;

// Sends requests built by service_request through a real net::HttpClient to a
// FakeTranslationService, then checks both ends: what the service recorded and what
// read_session_response or network_error makes of the outcome. creation builds the
// session-creating POST that several tests share; they vary its base URL or token, or set its
// time-out and stop token before sending. Each test owns its service, so recorded requests and
// queued replies don't carry over to the next one. A canned reply has to be queued before the send
// it is meant to answer.
net::HttpRequest creation(const std::string& base, const std::string& token) {
  auto request = service_request(base, token, "POST", kSessionsPath);
  request.add_header("Idempotency-Key", "omvi-00000000000000010000000000000002");
  request.add_header("Content-Type", "application/json");
  request.body = R"({"target_language":"de"})";
  return request;
}

TEST(ServiceRequest, CreatesAndReadsASessionWithExactlyTheServiceHeaders) {
  FakeTranslationService service;
  net::HttpClient client;
  // The surplus slashes have to vanish when base and path are joined: the target recorded below
  // starts with a single "/". The GET further down repeats this with one slash.
  auto request = creation(service.base_url() + "///", "test-key");
  // 15s is what a request gets when service_request is called without its last argument.
  EXPECT_EQ(request.timeout, 15s);
  auto response = client.send(request);
  ASSERT_TRUE(response) << response.error().message;
  auto session = read_session_response(*response);
  ASSERT_TRUE(session) << session.error().code;
  EXPECT_EQ(session->id, "sess_1");
  EXPECT_EQ(session->client_secret, "cs_1");
  EXPECT_EQ(session->stream_url, service.stream_url("sess_1"));
  EXPECT_EQ(session->status, "active");

  auto get = client.send(service_request(service.base_url() + "/", "test-key", "GET",
                                         std::string(kSessionsPath) + "/" + session->id));
  ASSERT_TRUE(get);
  EXPECT_EQ(read_session_response(*get)->id, "sess_1");

  auto requests = service.server().requests();
  // Fatal on a mismatch, because the checks below index both entries.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/v1/translation/sessions");
  EXPECT_EQ(requests[1].target, "/v1/translation/sessions/sess_1");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer test-key");
  EXPECT_EQ(requests[0].header("ulmar-version"), "2026-11-10");
  EXPECT_EQ(requests[0].header("user-agent"), "omvi/0.1.9");
  EXPECT_EQ(requests[0].header("idempotency-key"), "omvi-00000000000000010000000000000002");
  EXPECT_EQ(requests[0].body, R"({"target_language":"de"})");
  // Ours, plus what the HTTP client adds by itself (Host, Accept, Content-Length).
  auto names = requests[0].header_names();
  std::sort(names.begin(), names.end());
  // Compares the whole list, so one extra header fails the test as surely as a missing one.
  // Sorting keeps the order of sending out of it.
  EXPECT_EQ(names, (std::vector<std::string>{"accept", "authorization", "content-length", "content-type", "host",
                                             "idempotency-key", "ulmar-version", "user-agent"}));
  names = requests[1].header_names();
  std::sort(names.begin(), names.end());
  // The GET has no body and no key to make it repeatable, so content-length, content-type and
  // idempotency-key must be absent.
  EXPECT_EQ(names, (std::vector<std::string>{"accept", "authorization", "host", "ulmar-version", "user-agent"}));
}

TEST(ServiceRequest, ServiceErrorsBecomeApiErrors) {
  FakeTranslationService service;
  net::HttpClient client;
  auto refused = client.send(creation(service.base_url(), "wrong-key"));
  // A 401 is still a completed exchange, so send succeeds; only read_session_response turns the
  // status into an error.
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  auto error = read_session_response(*refused);
  ASSERT_FALSE(error);
  EXPECT_EQ(error.error(), (ApiError{"authentication_error", "key_invalid", "invalid key", "req_fake"}))
      << "the request id comes from the header when the body has none";

  // Header and body carry different request ids to show which one wins: the body's, with the
  // header as the fallback seen above.
  service.queue_create_reply(HttpReply{503, {{"Request-Id", "hdr"}},
                                       R"({"error":{"code":"service_unavailable","request_id":"body"}})"});
  auto unavailable = read_session_response(*client.send(creation(service.base_url(), "test-key")));
  EXPECT_EQ(unavailable.error().code, "service_unavailable");
  EXPECT_EQ(unavailable.error().request_id, "body");

  // A 200 with valid JSON isn't enough: this body lacks the client_secret and status that the
  // first test reads, so the result is a client-side error.
  service.queue_create_reply(HttpReply{200, {}, R"({"id":"x","stream_url":"ws://h/"})"});
  auto misshaped = read_session_response(*client.send(creation(service.base_url(), "test-key")));
  EXPECT_EQ(misshaped.error(), client_error("bad_response", "unexpected session shape"));
}

TEST(ServiceRequest, TimeOutIsTheRequestsOwn) {
  FakeTranslationService service;
  // The answer is held for 2s, ten times the 200ms the request allows, so the time-out comes
  // first.
  service.queue_create_reply(HttpReply{200, {}, "{}", "application/json", 2s});
  net::HttpClient client;
  auto request = service_request(service.base_url(), "test-key", "POST", kSessionsPath, 200ms);
  request.body = "{}";
  auto result = client.send(request);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, net::HttpErrorKind::timeout);
  // The time-out kind doesn't survive the conversion: callers see the general "network" code and
  // its fixed message.
  EXPECT_EQ(network_error(result.error()), client_error("network", "couldn't reach the translation service"));
}

TEST(ServiceRequest, StopAbandonsTheTransferAtOnce) {
  // The service holds its answer for a day and the request's own time-out is
  // a day too, so nothing but the stop can end the transfer: a send that did
  // not give up at the stop would hold the test until ctest ends it.
  FakeTranslationService service;
  service.queue_create_reply(HttpReply{200, {}, "{}", "application/json", 24h});
  net::HttpClient client;
  std::stop_source stop;
  // send blocks this thread, so the stop has to come from another. Waiting for the request to
  // arrive makes the stop hit a transfer under way rather than one not yet begun.
  std::thread stopper([&] {
    // Once the service holds the request, the caller gives up.
    EXPECT_TRUE(service.server().wait_requests(1, 60s));
    // Reached even if the wait above fails, since EXPECT_TRUE doesn't return; otherwise send would
    // sit out its day.
    stop.request_stop();
  });
  auto abandoned = creation(service.base_url(), "test-key");
  abandoned.timeout = 24h;
  abandoned.stop = stop.get_token();
  auto result = client.send(abandoned);
  // Has to precede the ASSERT, which returns on failure: destroying a thread that is still
  // joinable terminates the program.
  stopper.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, net::HttpErrorKind::cancelled);
  EXPECT_EQ(service.server().requests().size(), 1u) << "the service still holds the one request it got";

  // A stop that is never requested changes nothing.
  std::stop_source unused;
  auto kept = creation(service.base_url(), "test-key");
  kept.stop = unused.get_token();
  // The day-long reply went to the first request, so this one is answered normally, over the same
  // client that had a transfer cancelled.
  auto answered = client.send(kept);
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->status, 200);
}

TEST(ServiceRequest, BadTokenOrUrlFailsBeforeConnecting) {
  FakeTranslationService service;
  net::HttpClient client;
  // The explicit length 4 keeps the NUL in the second token; built from the bare literal, the
  // string would end at "key". In the first, CR LF would end the Authorization line and begin
  // another header.
  for (const auto& [base, token] : std::vector<std::pair<std::string, std::string>>{
           {service.base_url(), "key\r\nX-Evil: 1"},
           {service.base_url(), std::string("key\0", 4)},
           {"http://translation.example.com", "test-key"},  // a secret over plain http
           {"not a url", "test-key"}}) {
    SCOPED_TRACE(base);
    // service_request reports nothing itself; bad input surfaces as the error from send.
    auto result = client.send(service_request(base, token, "GET", "/v1/me"));
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().kind, net::HttpErrorKind::transport);
  }
  // Counts connections rather than requests, so even a connect with nothing sent would show. The
  // last two cases don't point at this service, so for them the check on the error kind is the one
  // that tells.
  EXPECT_EQ(service.server().tcp_connections(), 0u);
}

}  // namespace
}  // namespace omvi::translation
