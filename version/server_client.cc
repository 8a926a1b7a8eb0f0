/*
 * Sends HTTP requests to one server through libcurl and turns what happens into a reply or an
 * error. ServerClient::make checks the address, opens the library and builds an HttpClient, which
 * send then calls with the full URL. HttpClient::perform takes an easy handle from a pool, points
 * it at an Exchange on its own stack and runs it; the callbacks fill that Exchange, and perform
 * reads the outcome after releasing the handle. Failures before the reply's head is complete come
 * back as an error, later ones as the reply's body_status.
 */
#include "version/server_client.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <mutex>

#include "engine/ticket/ticket.h"
#include "version/curl_library.h"

namespace tarlume {
namespace {


// Idle handles a client keeps, each with its live connection; more concurrent requests
// than this still run, and their handles are closed afterwards.
constexpr size_t kIdleHandles = 8;

// Names that never go through a proxy (libcurl compares bracketed IPv6 hosts without
// their brackets).
constexpr const char* kNoProxy = "localhost,127.0.0.1,::1";

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool token_char(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  // strchr also matches the terminating NUL of its string, so a NUL byte has to be ruled out
  // separately.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

bool token(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), token_char); }

// CR and LF are refused, so a value cannot start a header line of its own. Bytes from 0x80 up
// pass, and so does an empty value, which setup writes in a special form.
bool header_value(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char ch) {
    const auto b = static_cast<uint8_t>(ch);
    return b == '\t' || (b >= 0x20 && b != 0x7f);
  });
}

bool url_target(std::string_view s) {
  return !s.empty() && s[0] == '/' && std::all_of(s.begin(), s.end(), [](char ch) {
    const auto b = static_cast<uint8_t>(ch);
    return b > 0x20 && b < 0x7f;
  });
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // The back also loses CR and LF because libcurl hands on_header each line with its line ending.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// The host an origin's rest names, as TLS checks it: the text inside brackets, or up to
// the port.
std::string_view origin_host(std::string_view rest) {
  // "[::1]:8443" gives "::1" and "localhost:8080" gives "localhost"; an IPv6 address needs this
  // branch because its own colons would otherwise be taken for the port's.
  if (!rest.empty() && rest[0] == '[') {
    rest.remove_prefix(1);
    return rest.substr(0, rest.find(']'));
  }
  return rest.substr(0, rest.find(':'));
}

// Owns a header list for the length of one request. libcurl does not copy the list, so this must
// outlive the transfer that uses it.
struct CurlSlist {
  const CurlLibrary& curl;
  curl_slist* list = nullptr;
  explicit CurlSlist(const CurlLibrary& library) : curl(library) {}
  CurlSlist(const CurlSlist&) = delete;
  CurlSlist& operator=(const CurlSlist&) = delete;
  ~CurlSlist() { curl.slist_free_all(list); }
  bool add(const std::string& line) {
    curl_slist* next = curl.slist_append(list, line.c_str());
    // A failed append leaves the old list as it was, so list still points at it and the destructor
    // frees it.
    if (next == nullptr) return false;
    list = next;
    return true;
  }
};

// Widened to 64 bits before multiplying: the largest uint32_t gives about 4.3e18, which still
// fits.
constexpr uint64_t seconds_ns(uint32_t s) { return uint64_t{s} * 1'000'000'000; }

// The state of one request while libcurl runs it; the callbacks see it through their
// user pointer, all on the calling thread.
struct Exchange {
  const HttpRequest* request = nullptr;
  BodyReceiver* receiver = nullptr;  // null: gather into reply.body
  uint64_t body_limit = 0;
  uint32_t limit_s = kDefaultRequestLimitSeconds;

  HttpReply reply;
  // Set once the final head has ended. It divides the two deadlines, lets on_body accept data, and
  // decides whether perform returns an error or a reply.
  bool head_done = false;
  const WaitClock* clock = nullptr;  // the client's
  uint64_t head_deadline_ns = 0;
  uint64_t body_deadline_ns = 0;
  enum class Expired : uint8_t { None, Head, Body } expired = Expired::None;
  // The callbacks can only tell libcurl to stop, which it reports with a general code; the real
  // reason waits here and in upload_failure until perform picks it up.
  std::optional<Error> body_failure;
  std::optional<Error> upload_failure;

  uint64_t sent = 0;  // request body bytes handed to libcurl
  std::array<char, CURL_ERROR_SIZE> error_text{};
};

// libcurl calls this once for each header line, and returning anything but n aborts the transfer.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& x = *static_cast<Exchange*>(user);
  const size_t n = size * count;
  if (x.head_done) return n;  // trailers
  const std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim 1xx reply's headers are dropped with it.
    x.reply.headers.clear();
    x.reply.status = 0;
    const size_t sp = line.find(' ');
    // For "HTTP/1.1 200 OK" sp is 8 and the digits at 9 to 11 build 2, 20, 200. The bound keeps
    // the third digit inside the line; a line too short for a code leaves the status at 0.
    if (sp != std::string_view::npos && sp + 3 < line.size()) {
      uint16_t status = 0;
      for (size_t i = sp + 1; i < sp + 4; ++i) {
        if (line[i] < '0' || line[i] > '9') return 0;
        status = static_cast<uint16_t>(status * 10 + (line[i] - '0'));
      }
      x.reply.status = status;
    }
    return n;
  }
  if (trim_blanks(line).empty()) {
    // The blank line closed an interim head such as 103, or one without a code; the real head is
    // still to come, so the head deadline keeps running.
    if (x.reply.status < 200) return n;
    x.head_done = true;
    // With a limit of 30 s and a head complete after 10 s, the body has until second 40, or until
    // second 30 when the request asks for one deadline over both.
    x.body_deadline_ns = x.request->one_deadline ? x.head_deadline_ns : x.clock->now_ns() + seconds_ns(x.limit_s);
    // head_done is already set here, so a receiver that refuses the head gives the caller a reply
    // with a failed body_status, not an error without a reply.
    if (x.receiver != nullptr) {
      Status s = x.receiver->head(x.reply);
      if (!s.ok()) {
        x.body_failure = std::move(s).error();
        return 0;
      }
    }
    return n;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return n;  // folded or stray lines
  HttpHeader h;
  h.name.reserve(colon);
  // Names are stored in lower case because HttpReply::header compares them exactly.
  for (char c : line.substr(0, colon)) h.name.push_back(ascii_lower(c));
  h.value = std::string(trim_blanks(line.substr(colon + 1)));
  x.reply.headers.push_back(std::move(h));
  return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& x = *static_cast<Exchange*>(user);
  const size_t n = size * count;
  if (!x.head_done) return 0;
  // A receiver takes the data piece by piece and body_limit is not applied to it; the limit guards
  // only the gathered body.
  if (x.receiver != nullptr) {
    Status s = x.receiver->data({reinterpret_cast<const uint8_t*>(data), n});
    if (!s.ok()) {
      x.body_failure = std::move(s).error();
      return 0;
    }
    return n;
  }
  // Written as a subtraction so that no sum can overflow. It cannot wrap either, since each append
  // passed this test: with a limit of 10 and 8 bytes held, 2 more fit and 3 are refused.
  if (n > x.body_limit - x.reply.body.size()) {
    x.body_failure = Error::msg("the reply's body is larger than " + std::to_string(x.body_limit) + " bytes");
    return 0;
  }
  x.reply.body.append(data, n);
  return n;
}

size_t on_upload(char* buffer, size_t size, size_t count, void* user) {
  auto& x = *static_cast<Exchange*>(user);
  const HttpRequest& r = *x.request;
  // setup installs this callback only when the request has a body or an upload, so one of the two
  // is there to read; the in-memory body wins when both are set.
  const uint64_t total = r.body ? r.body->size() : r.upload->length;
  // Bounded by libcurl's buffer and by what is left of the announced length: with 60 of 100 bytes
  // sent, at most 40 are asked for. Zero left returns 0, which libcurl takes as the end of the
  // body.
  const size_t room = static_cast<size_t>(std::min<uint64_t>(size * count, total - x.sent));
  if (room == 0) return 0;
  if (r.body) {
    std::memcpy(buffer, r.body->data() + x.sent, room);
    x.sent += room;
    return room;
  }
  Result<size_t> got = r.upload->read({reinterpret_cast<uint8_t*>(buffer), room});
  if (!got.ok()) {
    x.upload_failure = std::move(got).error().context("reading what to send");
    return CURL_READFUNC_ABORT;
  }
  // Returning 0 here would look like a regular end although the announced length is not reached,
  // so a source that runs dry aborts the request. A count above room is refused too, as it cannot
  // be true of the buffer given.
  if (*got == 0 || *got > room) {
    x.upload_failure = Error::msg("the body to send ended after " + std::to_string(x.sent) + " of " +
                                  std::to_string(total) + " bytes");
    return CURL_READFUNC_ABORT;
  }
  x.sent += *got;
  return *got;
}

// libcurl calls this at least once a second while a request runs, idle or not: the
// two deadlines are kept here, since its own time limit cannot be renewed for the body.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& x = *static_cast<Exchange*>(user);
  const uint64_t now = x.clock->now_ns();
  // The head deadline also covers connecting and sending the body, because perform starts it just
  // before the transfer.
  if (!x.head_done && now >= x.head_deadline_ns) {
    x.expired = Exchange::Expired::Head;
    return 1;
  }
  if (x.head_done && now >= x.body_deadline_ns) {
    x.expired = Exchange::Expired::Body;
    return 1;
  }
  return 0;
}

// Runs when a new TLS connection is set up; a request on a kept connection does not come through
// here. The user pointer is the client's check_, not the Exchange, because the context can outlive
// the request.
CURLcode on_ssl_context(CURL*, void* ssl_ctx, void* user) {
  const auto& check = *static_cast<const TlsPeerCheck*>(user);
  return tls_install_verifier(static_cast<SSL_CTX*>(ssl_ctx), check).ok() ? CURLE_OK : CURLE_SSL_CERTPROBLEM;
}

std::string curl_failure_text(const CurlLibrary& curl, CURLcode rc, const Exchange& x) {
  // The buffer starts zeroed, so an empty first byte means libcurl wrote no detail and the general
  // text for the code has to do.
  if (x.error_text[0] != '\0') return std::string(x.error_text.data());
  return curl.easy_strerror(rc);
}

}  // namespace

// Runs requests for one ServerClient, from several threads if need be. Each transfer has an easy
// handle to itself; the share lets the handles use each other's TLS sessions and DNS answers. init
// must succeed before the first perform.
class HttpClient {
 public:
  HttpClient(const CurlLibrary& curl, std::string user_agent, TlsPeerCheck check, bool plain_http,
             uint32_t connect_limit_s, WaitClock clock)
      : curl_(curl),
        user_agent_(std::move(user_agent)),
        check_(std::move(check)),
        plain_http_(plain_http),
        connect_limit_ms_(static_cast<long>(std::max<uint32_t>(1, connect_limit_s)) * 1000),
        clock_(std::move(clock)) {}
  // The share holds this object's address as the user data of its lock callbacks, so the object
  // must stay where it was built.
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  ~HttpClient() {
    // Handles go first: libcurl refuses to free a share that an easy handle still uses.
    for (CURL* h : idle_) curl_.easy_cleanup(h);
    if (share_ != nullptr) curl_.share_cleanup(share_);
  }

  // The lock callbacks are set before anything is shared. After a failure the share stays in
  // share_ and the destructor frees it.
  Status init() {
    share_ = curl_.share_init();
    if (share_ == nullptr) return Error::msg("the HTTP library could not make a share");
    const CURLSHcode codes[] = {
        curl_.share_setopt(share_, CURLSHOPT_LOCKFUNC, &HttpClient::lock),
        curl_.share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &HttpClient::unlock),
        curl_.share_setopt(share_, CURLSHOPT_USERDATA, this),
        curl_.share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION),
        curl_.share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS),
    };
    for (CURLSHcode c : codes) {
      if (c != CURLSHE_OK) return Error::msg(curl_.share_strerror(c));
    }
    return {};
  }

  Result<HttpReply> perform(const std::string& url, const HttpRequest& r, BodyReceiver* receiver,
                            uint64_t body_limit) const;

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    // One mutex for each kind of shared data. The access argument is ignored, so readers exclude
    // each other as well.
    static_cast<HttpClient*>(user)->locks_[static_cast<size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<HttpClient*>(user)->locks_[static_cast<size_t>(data)].unlock();
  }

  CURL* acquire() const {
    {
      std::lock_guard<std::mutex> g(pool_mutex_);
      if (!idle_.empty()) {
        // The handle released last is taken first, as its connection has been idle for the
        // shortest time. The pool lock is not held while a new handle is made.
        CURL* h = idle_.back();
        idle_.pop_back();
        return h;
      }
    }
    return curl_.easy_init();
  }

  // Clears every setting of the request (no pointer into its stack may stay with an
  // idle handle: closing the connection later can still write an error text) and
  // keeps the live connection for the next request.
  void release(CURL* h) const {
    curl_.easy_reset(h);
    {
      std::lock_guard<std::mutex> g(pool_mutex_);
      // The ninth idle handle is not kept; it is closed below, after the lock is dropped, so
      // closing its connection does not hold up other requests.
      if (idle_.size() < kIdleHandles) {
        idle_.push_back(h);
        return;
      }
    }
    curl_.easy_cleanup(h);
  }

  Status setup(CURL* h, const std::string& url, const HttpRequest& r, Exchange& x, CurlSlist& headers) const;

  const CurlLibrary& curl_;
  const std::string user_agent_;
  const TlsPeerCheck check_;  // outlives every handshake: the client owns its handles
  const bool plain_http_;
  const long connect_limit_ms_;
  const WaitClock clock_;  // of the request limits
  CURLSH* share_ = nullptr;
  // Indexed by curl_lock_data, whose values all lie below CURL_LOCK_DATA_LAST.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
  mutable std::mutex pool_mutex_;
  // Guarded by pool_mutex_; mutable because perform is const and still borrows and returns
  // handles.
  mutable std::vector<CURL*> idle_;
};

// Checks the request's headers and puts every option on the handle. The handle then points into x
// and headers, so both must live until release has reset it.
Status HttpClient::setup(CURL* h, const std::string& url, const HttpRequest& r, Exchange& x,
                         CurlSlist& headers) const {
  bool has_type = false;
  for (const HttpHeader& hd : r.headers) {
    if (!token(hd.name)) return Error::msg("\"" + hd.name + "\" is not a header name");
    if (!header_value(hd.value)) return Error::msg("the value of the header " + hd.name + " has a byte no header may carry");
    std::string lower;
    for (char c : hd.name) lower.push_back(ascii_lower(c));
    has_type = has_type || lower == "content-type";
    // libcurl drops "Name:" lines; "Name;" sends the header with an empty value.
    if (!headers.add(hd.value.empty() ? hd.name + ";" : hd.name + ": " + hd.value))
      return Error::msg("out of memory for the request's headers");
  }
  const bool has_body = r.body.has_value() || r.upload.has_value();
  // Without these, libcurl would label a body as a form and hold a large one back for
  // a 100 Continue that servers seldom send.
  if ((has_body && !has_type && !headers.add("Content-Type:")) || !headers.add("Expect:"))
    return Error::msg("out of memory for the request's headers");

  // The backstop has to lie beyond both deadlines together: a limit of 30 s gives 65,000 ms,
  // against at most 60 s for head and body.
  const long limit_ms = static_cast<long>(x.limit_s) * 1000;
  bool ok = true;
  // After the first refusal ok stays false and later options are skipped. easy_setopt is variadic
  // and converts nothing, so each value must be passed in exactly the type libcurl reads, hence
  // the 1L and the casts.
  const auto set = [&](CURLoption opt, auto value) { ok = ok && curl_.easy_setopt(h, opt, value) == CURLE_OK; };
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_PROTOCOLS_STR, plain_http_ ? "http" : "https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_NOPROXY, kNoProxy);
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_SHARE, share_);
  set(CURLOPT_USERAGENT, user_agent_.c_str());
  set(CURLOPT_HTTPHEADER, headers.list);
  set(CURLOPT_CONNECTTIMEOUT_MS, connect_limit_ms_);
  // A backstop only: the progress callback keeps the real deadlines.
  set(CURLOPT_TIMEOUT_MS, 2 * limit_ms + 5000);
  set(CURLOPT_ERRORBUFFER, x.error_text.data());
  set(CURLOPT_HEADERFUNCTION, &on_header);
  set(CURLOPT_HEADERDATA, &x);
  set(CURLOPT_WRITEFUNCTION, &on_body);
  set(CURLOPT_WRITEDATA, &x);
  set(CURLOPT_NOPROGRESS, 0L);
  set(CURLOPT_XFERINFOFUNCTION, &on_progress);
  set(CURLOPT_XFERINFODATA, &x);
  if (!plain_http_) {
    set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    // The verifier decides trust; loading the system bundle into every context would
    // only cost time.
    set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    set(CURLOPT_SSL_CTX_FUNCTION, &on_ssl_context);
    set(CURLOPT_SSL_CTX_DATA, const_cast<TlsPeerCheck*>(&check_));
  }
  if (has_body) {
    const uint64_t length = r.body ? r.body->size() : r.upload->length;
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(length));
    set(CURLOPT_READFUNCTION, &on_upload);
    set(CURLOPT_READDATA, &x);
    // CURLOPT_POST makes libcurl send a body through on_upload; a custom request then changes only
    // the method word, so a PUT takes the same path. HEAD below needs CURLOPT_NOBODY instead, or
    // libcurl would wait for a body that never comes.
    if (r.method != "POST") set(CURLOPT_CUSTOMREQUEST, r.method.c_str());
  } else if (r.method == "GET") {
    set(CURLOPT_HTTPGET, 1L);
  } else if (r.method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else {
    set(CURLOPT_CUSTOMREQUEST, r.method.c_str());
  }
  if (!ok) return Error::msg("the HTTP library refused a setting");
  return {};
}

Result<HttpReply> HttpClient::perform(const std::string& url, const HttpRequest& r, BodyReceiver* receiver,
                                      uint64_t body_limit) const {
  const std::string what = "no reply to " + r.method + " " + r.target;
  // These checks come before a handle is taken, so their early returns have nothing to release.
  if (!token(r.method)) return Error::msg("\"" + r.method + "\" is not a request method").context(what);
  if (!url_target(r.target)) return Error::msg("the request's path is not one a URL can carry").context(what);
  if (r.upload && !r.upload->read) return Error::msg("the streamed body has no reader").context(what);

  Exchange x;
  x.request = &r;
  x.receiver = receiver;
  x.body_limit = body_limit;
  // A limit of 0 is raised to 1 s; otherwise the head deadline would have passed at the first
  // progress call.
  x.limit_s = std::max<uint32_t>(1, r.time_limit_s.value_or(kDefaultRequestLimitSeconds));

  CURL* h = acquire();
  if (h == nullptr) return Error::msg("the HTTP library could not start a request").context(what);
  CurlSlist headers(curl_);
  if (Status s = setup(h, url, r, x, headers); !s.ok()) {
    // Resetting the handle drops its pointers before headers and x go out of scope.
    release(h);
    return std::move(s).error().context(what);
  }
  // on_header and on_progress read the clock through x, so it must be set before easy_perform.
  x.clock = &clock_;
  x.head_deadline_ns = clock_.now_ns() + seconds_ns(x.limit_s);
  const CURLcode rc = curl_.easy_perform(h);
  long verify = 0;
  // Read before release, because the handle may be in another thread's hands afterwards.
  if (rc != CURLE_OK && !plain_http_) curl_.easy_getinfo(h, CURLINFO_SSL_VERIFYRESULT, &verify);
  release(h);

  const std::string limit_text = std::to_string(x.limit_s) + " s";
  if (!x.head_done) {
    // The causes the callbacks recorded are asked first, since libcurl's own code for such a stop
    // says only that a callback aborted.
    if (x.upload_failure) return std::move(*x.upload_failure).context(what);
    if (x.expired == Exchange::Expired::Head) {
      return Error::make<HttpTimeout>("the server did not answer within " + limit_text).context(what);
    }
    // Reached for the connect limit, which libcurl keeps itself, or for the backstop.
    if (rc == CURLE_OPERATION_TIMEDOUT) return Error::make<HttpTimeout>(curl_failure_text(curl_, rc, x)).context(what);
    if (rc == CURLE_OK) return Error::msg("the server closed the connection without a reply").context(what);
    std::string text = curl_failure_text(curl_, rc, x);
    // Adds the verify result's text only when libcurl's message does not already speak of a
    // certificate.
    if (verify != 0 && text.find("certificate") == std::string::npos) {
      text += " (certificate: " + std::string(X509_verify_cert_error_string(verify)) + ")";
    }
    return Error::msg(std::move(text)).context(what);
  }
  // The head arrived, so status and headers are kept and only body_status carries the failure; a
  // gathered body may then hold just its first part.
  if (rc != CURLE_OK) {
    if (x.body_failure) {
      x.reply.body_status = std::move(*x.body_failure);
    } else if (x.upload_failure) {
      // The server answered before it had the whole body, and then the body failed.
      x.reply.body_status = std::move(*x.upload_failure);
    } else if (x.expired != Exchange::Expired::None || rc == CURLE_OPERATION_TIMEDOUT) {
      x.reply.body_status = Error::make<HttpTimeout>(
          x.request->one_deadline ? "the reply did not arrive within " + limit_text
                                  : "the reply's body did not arrive within " + limit_text);
    } else {
      x.reply.body_status = Error::msg(curl_failure_text(curl_, rc, x));
    }
    (void)std::move(x.reply.body_status).context("reading the reply to " + r.method + " " + r.target);
  }
  return std::move(x.reply);
}

// Expects the name in lower case and gives the first header that matches, or null. The pointer is
// into this reply and lasts no longer than its headers.
const std::string* HttpReply::header(std::string_view name) const {
  for (const HttpHeader& h : headers) {
    if (h.name == name) return &h.value;
  }
  return nullptr;
}

bool origin_host_is_loopback(std::string_view rest) {
  const std::string_view host = origin_host(rest);
  if (host.empty()) return false;
  std::string folded;
  for (char c : host) folded.push_back(ascii_lower(c));
  return folded == "localhost" || folded == "127.0.0.1" || folded == "::1";
}

Result<ServerClient> ServerClient::make(std::string_view origin, std::string_view identity_text,
                                       const ServerClientOptions& options) {
  std::string_view rest;
  bool plain = false;
  if (origin.size() >= 8 && origin.starts_with("https://")) {
    rest = origin.substr(8);
  } else if (origin.starts_with("http://") && origin_host_is_loopback(origin.substr(7))) {
    rest = origin.substr(7);
    plain = true;
  } else {
    return Error::msg(std::string(origin) + " is not a server address");
  }
  // The same rule as a ticket's host: international names go to the HTTPS library.
  if (!host_text_names_a_host(rest)) return Error::msg(std::string(origin) + " is not a server address");

  // The text is sent as the User-Agent, which setup does not check along with the request's own
  // headers, so control characters are refused here.
  for (char ch : identity_text) {
    const auto b = static_cast<uint8_t>(ch);
    if ((b < 0x20 && b != '\t') || b == 0x7f) {
      return Error::msg("the identity text is not a valid header value").context("could not set up HTTPS");
    }
  }
  TL_ASSIGN(const CurlLibrary* curl, curl_library().context("could not set up HTTPS"));
  // The peer check gets the bare host, without port or brackets, while the URL keeps the origin as
  // given.
  auto http = std::make_shared<HttpClient>(*curl, std::string(identity_text),
                                           TlsPeerCheck{tls_client_config(), std::string(origin_host(rest))}, plain,
                                           options.connect_limit_s, options.clock);
  if (Status set_up = http->init(); !set_up.ok()) return std::move(set_up).error().context("could not set up HTTPS");

  ServerClient client;
  client.origin = std::string(origin);
  client.address = std::string(rest);
  // An identity text that cannot be read back leaves this empty and does not stop the client from
  // being made.
  client.identity = read_client_identity(identity_text);
  client.http = std::move(http);
  return client;
}

Result<HttpReply> ServerClient::send(const HttpRequest& request, uint64_t body_limit) const {
  // Joined without a separator; perform refuses a target that does not start with "/" before the
  // URL is used, so a target cannot extend the host.
  return http->perform(origin + request.target, request, nullptr, body_limit);
}

Result<HttpReply> ServerClient::send(const HttpRequest& request, BodyReceiver& receiver) const {
  return http->perform(origin + request.target, request, &receiver, 0);
}

}  // namespace tarlume
