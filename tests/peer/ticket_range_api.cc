/*
 * Takes byte ranges of one file by PUT and writes each at its own offset into a single assembled
 * file. A put passes the ticket check, copies the switches under the mutex, and from there each
 * way out logs it before the answer is set: 409, 400, 500 or 204. The mutex is not held while a
 * range is delayed or written, so puts on several server threads can overlap.
 */
#include "tests/peer/ticket_range_api.h"

#include <fcntl.h>
#include <httplib.h>
#include <unistd.h>

#include <optional>
#include <thread>

#include "base/file_io.h"
#include "base/unique_fd.h"

namespace tarlume::testpeer {
namespace {

struct ContentRange {
  uint64_t start = 0;
  uint64_t end = 0;  // excluded
  uint64_t total = 0;
};

// "bytes a-b/total"; none for anything else.
std::optional<ContentRange> parse_content_range(const std::string& v) {
  unsigned long long a = 0;
  unsigned long long b = 0;
  unsigned long long t = 0;
  char tail = 0;
  // The trailing %c catches leftovers: "bytes 0-99/200x" converts four fields and is refused. The
  // last byte is inclusive on the wire, so "bytes 0-99/200" becomes start 0, end 100, total 200.
  if (std::sscanf(v.c_str(), "bytes %llu-%llu/%llu%c", &a, &b, &t, &tail) != 3 || b < a || b >= t) {
    return std::nullopt;
  }
  return ContentRange{a, b + 1, t};
}

}  // namespace

void TicketRangeApi::set_not_ready(size_t n) {
  std::lock_guard g(mu_);
  not_ready_ = n;
}

void TicketRangeApi::set_front(std::function<std::string()> front) {
  std::lock_guard g(mu_);
  front_ = std::move(front);
}

void TicketRangeApi::set_rate(double bytes_per_second) {
  std::lock_guard g(mu_);
  rate_ = bytes_per_second;
}

std::vector<RangePut> TicketRangeApi::puts() const {
  std::lock_guard g(mu_);
  return puts_;
}

std::set<std::pair<uint64_t, uint64_t>> TicketRangeApi::taken() const {
  std::lock_guard g(mu_);
  return taken_;
}

void TicketRangeApi::install(httplib::Server& server) {
  server.Put("/api/v1/transfers/ticket/range",
             [this](const httplib::Request& req, httplib::Response& res) { put(req, res); });
}

void TicketRangeApi::put(const httplib::Request& req, httplib::Response& res) {
  const auto arrived = std::chrono::steady_clock::now();
  if (!state_.ticket_allowed(req, res)) return;
  RangePut seen{req.get_header_value("Content-Range"), req.get_header_value("x-tarlume-lane"), false, arrived};
  const std::optional<ContentRange> range = parse_content_range(seen.content_range);
  bool not_ready = false;
  double rate = 0;
  std::function<std::string()> front;
  {
    std::lock_guard g(mu_);
    // Counted down before the range is looked at, so a malformed range uses up one of these
    // answers too.
    if (not_ready_ > 0) {
      --not_ready_;
      not_ready = true;
    }
    rate = rate_;
    front = front_;
  }
  // Captures by reference and so records `seen` as it stands at the call; `taken` is set only once
  // the range is known to be present.
  const auto log = [&] {
    std::lock_guard g(mu_);
    puts_.push_back(seen);
    if (seen.taken) taken_.emplace(range->start, range->end);
  };
  if (not_ready) {
    log();
    send_error(res, 409, "session_not_ready", "the session is not ready for ranges yet");
    return;
  }
  if (!range || req.body.size() != range->end - range->start) {
    log();
    send_error(res, 400, "bad_range", "");
    return;
  }
  if (rate > 0) {
    std::this_thread::sleep_for(std::chrono::duration<double>(static_cast<double>(req.body.size()) / rate));
  }
  const UniqueFd fd(::open(assembled_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  // There is no O_TRUNC, and resizing to an unchanged total keeps what earlier ranges wrote, so
  // ranges may come in any order.
  if (!fd || ::ftruncate(fd.get(), static_cast<off_t>(range->total)) != 0 ||
      !pwrite_all(fd.get(), std::span(reinterpret_cast<const uint8_t*>(req.body.data()), req.body.size()),
                  range->start)
           .ok()) {
    log();
    send_error(res, 500, "", "cannot write the range");
    return;
  }
  seen.taken = true;
  log();
  if (front) {
    // Called without the mutex held, so the callback may use this object.
    if (const std::string f = front(); !f.empty()) res.set_header("x-tarlume-front", f);
  }
  res.status = 204;
}

}  // namespace tarlume::testpeer
