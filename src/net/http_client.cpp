/*
 * Performs one blocking HTTP request per call with a fresh libcurl handle. send() first applies
 * the checks, then sets the options and lets perform() drive the transfer, while the callbacks
 * collect headers and body in a Transfer on send()'s stack. A callback can only make libcurl stop,
 * so the reason for a size stop is kept in that Transfer and read back when the libcurl code is
 * turned into an HttpErrorKind.
 */
#include "net/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

#include "net/url.h"

namespace omvi::net {
namespace {

// 65536 bytes for all header lines of a request together, interim responses included, since the
// running count is not reset between them.
constexpr std::size_t kMaxHeaderBytes = 64u << 10;

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, CurlDeleter>;

// Also removes the line end that libcurl leaves on each header line. The result points into the
// input and must not outlive it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

struct Transfer {
  HttpResponse response;
  std::size_t max_body = 0;
  std::size_t header_bytes = 0;
  bool too_large = false;
};

// Returning fewer bytes than offered makes libcurl fail the transfer. With a limit of 10 and 8
// bytes held, a chunk of 3 is refused whole, while a chunk of 2 still fits.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  if (t->response.body.size() + n > t->max_body) {
    t->too_large = true;
    return 0;
  }
  t->response.body.append(data, n);
  return n;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  t->header_bytes += n;
  if (t->header_bytes > kMaxHeaderBytes) {
    t->too_large = true;
    return 0;
  }
  std::string_view line(data, n);
  if (line.rfind("HTTP/", 0) == 0) {
    t->response.headers.clear();  // a new (final or interim) response starts
    return n;
  }
  // Only the first colon separates, so "Date: 10:20" gives "date" and "10:20". The blank line that
  // ends the headers has none and is passed over.
  std::size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->response.headers.emplace_back(ascii_lower(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
  }
  return n;
}

// Clients may be constructed on several threads at once; call_once makes the later ones wait until
// libcurl is ready.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

HttpError error(HttpErrorKind kind, std::string message) { return HttpError{kind, std::move(message)}; }

// A non-zero return ends the transfer with CURLE_ABORTED_BY_CALLBACK, the same code perform() sets
// itself, so both ways of stopping are reported as cancelled.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::stop_token*>(user)->stop_requested() ? 1 : 0;
}

// curl_easy_perform, unless the request can be stopped: then the multi
// interface, whose wait a stop request wakes at once, so that an abandoned
// request frees its thread within milliseconds rather than at the next
// progress call (up to a second when no data moves).
CURLcode perform(CURL* c, const std::stop_token& stop) {
  if (!stop.stop_possible()) return curl_easy_perform(c);
  CURLM* multi = curl_multi_init();
  if (!multi) return CURLE_OUT_OF_MEMORY;
  if (curl_multi_add_handle(multi, c) != CURLM_OK) {
    curl_multi_cleanup(multi);
    return CURLE_OUT_OF_MEMORY;
  }
  CURLcode result = CURLE_OK;
  {
    // Runs on the thread that requests the stop; curl_multi_wakeup may be called from another
    // thread. Its destructor waits for a callback in progress, so the multi handle cannot be freed
    // under it.
    std::stop_callback wake(stop, [multi] { curl_multi_wakeup(multi); });
    bool done = false;
    while (!done) {
      // A stop that arrives just after this test is not lost: the wake-up makes the next poll
      // return at once, and the loop comes back here.
      if (stop.stop_requested()) {
        result = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
      int running = 0;
      if (curl_multi_perform(multi, &running) != CURLM_OK) {
        result = CURLE_RECV_ERROR;
        break;
      }
      int left = 0;
      // The transfer's own outcome comes only through this message; the return value of
      // curl_multi_perform reports faults of the multi handle.
      while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
        if (message->msg == CURLMSG_DONE) {
          result = message->data.result;
          done = true;
        }
      }
      if (done || running == 0) break;
      // 1000 ms is only the longest wait; socket activity, a libcurl timer or the wake-up ends it
      // sooner.
      if (curl_multi_poll(multi, nullptr, 0, 1000, nullptr) != CURLM_OK) {
        result = CURLE_RECV_ERROR;
        break;
      }
    }
  }  // the stop callback is gone before the handle
  // The easy handle belongs to the caller and is detached before the multi handle goes, so that it
  // can still be queried and cleaned up.
  curl_multi_remove_handle(multi, c);
  curl_multi_cleanup(multi);
  return result;
}

}  // namespace

const char* to_string(HttpErrorKind kind) {
  switch (kind) {
    case HttpErrorKind::invalid_request: return "invalid_request";
    case HttpErrorKind::insecure: return "insecure";
    case HttpErrorKind::timeout: return "timeout";
    case HttpErrorKind::too_large: return "too_large";
    case HttpErrorKind::transport: return "transport";
    case HttpErrorKind::cancelled: return "cancelled";
  }
  // Reached only for a value outside the enumerators; without a default label compilers can warn
  // when a new kind is not handled above.
  return "transport";
}

// The pointer refers into headers and is invalid once that vector changes. Names are stored as the
// caller wrote them, so both sides are lowered.
const HttpHeader* HttpRequest::header(std::string_view name) const {
  std::string want = ascii_lower(name);
  for (const auto& h : headers) {
    if (ascii_lower(h.name) == want) return &h;
  }
  return nullptr;
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  std::string want = ascii_lower(name);
  for (const auto& [n, v] : headers) {
    // on_header has already lowered the stored names, so only the wanted name needs it.
    if (n == want) return v;
  }
  return std::nullopt;
}

HttpClient::HttpClient() { global_init(); }

Result<void, HttpError> HttpClient::check(const HttpRequest& request) {
  // The method goes into the request line as given, so it is held to the same rule as a header
  // name.
  if (!is_valid_header_name(request.method)) {
    return unexpected(error(HttpErrorKind::invalid_request, "invalid HTTP method"));
  }
  auto url = parse_url(request.url);
  if (!url) return unexpected(error(HttpErrorKind::invalid_request, "invalid URL: " + url.error()));
  if (url->scheme != "http" && url->scheme != "https") {
    return unexpected(error(HttpErrorKind::invalid_request, "not an http or https URL"));
  }
  // One sensitive header is enough to put the whole request under the secret rule, which is why it
  // is tested after the loop.
  bool secret = request.carries_secret;
  for (const auto& h : request.headers) {
    if (!is_valid_header_name(h.name)) {
      return unexpected(error(HttpErrorKind::invalid_request, "invalid header name"));
    }
    if (!is_valid_header_value(h.value)) {
      // The value is never quoted: it may be a secret.
      return unexpected(error(HttpErrorKind::invalid_request, "header " + h.name + " holds a control character"));
    }
    secret = secret || h.sensitive;
  }
  if (secret && !may_carry_secret(*url)) {
    return unexpected(error(HttpErrorKind::insecure,
                            "refusing to send a credential over plain http to " + url->host + " (https required)"));
  }
  return {};
}

HttpResult HttpClient::send(const HttpRequest& request) const {
  if (auto ok = check(request); !ok) return unexpected(ok.error());
  // Dereferenced below without a test because check() has just parsed the same text successfully.
  auto url = parse_url(request.url);

  CurlPtr curl(curl_easy_init());
  if (!curl) return unexpected(error(HttpErrorKind::transport, "could not create an HTTP handle"));
  CURL* c = curl.get();

  Transfer transfer;
  transfer.max_body = request.max_body_bytes;
  char errbuf[CURL_ERROR_SIZE] = {};

  SlistPtr headers;
  auto append = [&headers](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    // On failure the old list stays valid and owned. On success the returned head is usually the
    // pointer already held, so it is released first; resetting directly would free the list just
    // extended.
    if (next) {
      (void)headers.release();
      headers.reset(next);
    }
    return next != nullptr;
  };
  for (const auto& h : request.headers) {
    // "Name;" sends a header with an empty value; "Name:" would remove it.
    if (!append(h.value.empty() ? h.name + ";" : h.name + ": " + h.value)) {
      return unexpected(error(HttpErrorKind::transport, "out of memory"));
    }
  }
  // Stops libcurl from adding "Expect: 100-continue" by itself and waiting for the server's
  // go-ahead before a larger body; a caller's own Expect header is kept.
  if (!request.body.empty() && !request.header("Expect")) append("Expect:");

  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // A time-out during name resolution ends the request at once: without this,
  // libcurl's clean-up waits for its resolver thread, so a getaddrinfo on a DNS
  // server that does not answer held the request for as long as it took (its
  // thread is left to end on its own).
  curl_easy_setopt(c, CURLOPT_QUICK_EXIT, 1L);
  // At least 1, because libcurl takes 0 as no time-out at all.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, request.timeout.count())));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (is_loopback_host(url->host)) curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  // The copy flag lets libcurl keep its own copy of the certificates, so this local blob is needed
  // only for the call.
  curl_blob ca_blob{const_cast<char*>(request.ca_pem.data()), request.ca_pem.size(), CURL_BLOB_COPY};
  if (!request.ca_pem.empty()) curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &ca_blob);
  if (request.connect_timeout.count() > 0)
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  if (request.stall_timeout.count() > 0) {
    // Rounded up to whole seconds: 1500 ms gives 2499 / 1000 = 2. With a limit of 1 byte per
    // second, only a transfer that is practically still counts as stalled.
    const auto secs = std::max<std::int64_t>(1, (request.stall_timeout.count() + 999) / 1000);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(secs));
  }
  if (request.stop.stop_possible()) {
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &request.stop);
    // Progress reporting is off by default, and the callback would not be called without this.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  }

  if (request.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    // Tells libcurl to expect no body; changing just the method word to HEAD would leave it
    // waiting for one.
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  // These three methods come here even with an empty body, so that a length of 0 is sent. The size
  // is given explicitly, so the body may hold zero bytes; libcurl does not copy it, so request
  // must stay unchanged until the transfer ends.
  if (!request.body.empty() || request.method == "POST" || request.method == "PUT" || request.method == "PATCH") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
  }

  CURLcode rc = perform(c, request.stop);
  if (rc != CURLE_OK) {
    // Tested first because a size stop reaches here as a plain write error, which would otherwise
    // be reported as transport.
    if (transfer.too_large) return unexpected(error(HttpErrorKind::too_large, "the answer is larger than allowed"));
    std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    if (rc == CURLE_ABORTED_BY_CALLBACK) return unexpected(error(HttpErrorKind::cancelled, "request cancelled"));
    if (rc == CURLE_OPERATION_TIMEDOUT) return unexpected(error(HttpErrorKind::timeout, "request timed out: " + detail));
    if (rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL) {
      return unexpected(error(HttpErrorKind::invalid_request, detail));
    }
    return unexpected(error(HttpErrorKind::transport, detail));
  }
  // Any status counts as success at this level: a 404 comes back as a response, not an error.
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  transfer.response.status = static_cast<int>(status);
  return std::move(transfer.response);
}

}  // namespace omvi::net
