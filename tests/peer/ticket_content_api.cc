/*
 * Serves file bodies and chunk lists for ticket downloads, with faults, gates and pacing that a
 * test can switch on. Each content request copies its settings under the mutex, then lets go of it
 * before waiting, opening the file or sending, so a held request does not block the setters or
 * other requests. The reply's status and headers are decided in the handler, while the body is
 * produced later, piece by piece, by a lambda that owns what it needs. The manifest route takes
 * its settings the same way and hashes the file outside the lock.
 */
#include "tests/peer/ticket_content_api.h"

#include <fcntl.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <memory>

#include "base/unique_fd.h"
#include "engine/delta/basis_hash.h"
#include "engine/delta/chunk_list.h"

namespace tarlume::testpeer {
namespace {

// Also the unit of kEndlessPieces: 2^18 pieces of 2^18 bytes make the 64 GiB, so changing this
// moves that limit.
constexpr size_t kPieceBytes = 256 * 1024;
constexpr uint64_t kOverlongExtra = 4096;
// An endless body still ends somewhere: 64 GiB, far past any range a test asks for.
constexpr uint64_t kEndlessPieces = uint64_t{1} << 18;

// "bytes=a-b" as the download sends it; none for anything else.
std::optional<std::pair<uint64_t, uint64_t>> parse_range(const std::string& header) {
  if (header.rfind("bytes=", 0) != 0) return std::nullopt;
  const size_t dash = header.find('-', 6);
  if (dash == std::string::npos) return std::nullopt;
  try {
    // stoull throws on empty text, so the open forms "bytes=5-" and "bytes=-500" end in the catch
    // and count as no range.
    const uint64_t a = std::stoull(header.substr(6, dash - 6));
    const uint64_t b = std::stoull(header.substr(dash + 1));
    if (b < a) return std::nullopt;
    // The end becomes exclusive: "bytes=0-99" gives {0, 100}, and the length is a plain
    // difference.
    return std::make_pair(a, b + 1);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

void TicketContentApi::add_file(const std::string& path, const std::filesystem::path& file, int64_t modified) {
  std::lock_guard g(mu_);
  files_[path] = File{file, modified};
}

void TicketContentApi::set_fault(ContentSwitch s) {
  std::lock_guard g(mu_);
  switch_ = std::move(s);
}

void TicketContentApi::hold_after(size_t n) {
  // Closed before the new limit is visible; in the other order a request could see the limit and
  // still slip through an open gate. The count restarts below, so n is measured from this call.
  gate_.close();
  std::lock_guard g(mu_);
  hold_after_ = n;
  content_requests_ = 0;
}

std::vector<std::pair<std::string, std::string>> TicketContentApi::lane_headers() const {
  std::lock_guard g(mu_);
  return lane_headers_;
}

void TicketContentApi::hold_body_after(uint64_t after_bytes) {
  body_gate_.close();
  std::lock_guard g(mu_);
  hold_body_after_ = after_bytes;
}

void TicketContentApi::set_rate(double bytes_per_second) {
  std::lock_guard g(mu_);
  rate_ = bytes_per_second;
}

void TicketContentApi::set_manifest_checking(uint64_t done, uint64_t total, size_t times) {
  std::lock_guard g(mu_);
  checking_done_ = done;
  checking_total_ = total;
  checking_times_ = times;
}

void TicketContentApi::set_manifest_status(int status) {
  std::lock_guard g(mu_);
  manifest_status_ = status;
}

void TicketContentApi::set_manifest_chunk(uint32_t chunk) {
  std::lock_guard g(mu_);
  manifest_chunk_ = chunk;
}

void TicketContentApi::install(httplib::Server& server) {
  // This replaces the pool of the whole server, other areas' routes included. The server calls it
  // when it starts listening, so install has to come first.
  server.new_task_queue = [] { return new httplib::ThreadPool(48); };
  server.Get("/api/v1/transfers/ticket/content",
             [this](const httplib::Request& req, httplib::Response& res) { content(req, res); });
  server.Post("/api/v1/transfers/ticket/done", [this](const httplib::Request& req, httplib::Response& res) {
    if (!state_.ticket_allowed(req, res)) return;
    send_json(res, 200, "{}");
  });
  server.Post("/api/v1/transfers/ticket/manifest",
              [this](const httplib::Request& req, httplib::Response& res) { manifest(req, res); });
}

void TicketContentApi::set_file_for(
    std::function<std::optional<std::filesystem::path>(const std::string& secret)> file_for) {
  std::lock_guard g(mu_);
  file_for_ = std::move(file_for);
}

void TicketContentApi::content(const httplib::Request& req, httplib::Response& res) {
  if (!state_.ticket_allowed(req, res)) return;
  File file;
  ContentSwitch sw;
  bool hold = false;
  uint64_t hold_body = std::numeric_limits<uint64_t>::max();
  double rate = 0;
  {
    std::lock_guard g(mu_);
    // Noted before the file is looked up, so requests that end in 404 are listed too.
    lane_headers_.emplace_back(req.get_header_value("x-tarlume-lane"), req.get_header_value("x-tarlume-source"));
    hold_body = hold_body_after_;
    rate = rate_;
    if (file_for_) {
      // Called with mu_ held, so the callback must not call a method of this object that locks it;
      // the mutex is not recursive.
      const std::optional<std::filesystem::path> local = file_for_(req.get_header_value("x-tarlume-ticket"));
      if (!local) {
        send_error(res, 404, "not_found", "");
        return;
      }
      file.local = *local;
    } else {
      const auto it = files_.find(req.has_param("path") ? req.get_param_value("path") : std::string());
      if (it == files_.end()) {
        send_error(res, 404, "not_found", "");
        return;
      }
      file = it->second;
    }
    // The fault is copied and counted down here, so a request waiting at the gate keeps the one it
    // took even if set_fault runs meanwhile. A request answered 404 above uses none up.
    if (switch_.fault != ContentFault::None && switch_.times > 0) {
      sw = switch_;
      --switch_.times;
    }
    // Compares the count before raising it: after hold_after(2) the requests counted 0 and 1 go on
    // and the third waits.
    hold = content_requests_++ >= hold_after_;
  }
  if (hold && !gate_.pass()) return;

  // Shared because the body lambda is copied and runs after this handler has returned; the
  // descriptor must stay open until the last copy is gone.
  auto fd = std::make_shared<UniqueFd>(::open(file.local.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!*fd || ::fstat(fd->get(), &st) != 0) {
    send_error(res, 500, "", "cannot read the file");
    return;
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  std::optional<std::pair<uint64_t, uint64_t>> range;
  if (req.has_header("Range")) {
    range = parse_range(req.get_header_value("Range"));
    // The end is exclusive, so it may equal the size: a 100-byte file accepts "bytes=0-99" and
    // answers 416 to "bytes=0-100". This comes before the faults, so a refused range gets 416
    // whatever fault is set.
    if (!range || range->second > size) {
      send_error(res, 416, "", "");
      return;
    }
  }
  // The handler answers ranges itself: left in the request, they would make the
  // library cut the body and set Content-Range on its own.
  const_cast<httplib::Request&>(req).ranges.clear();

  if (sw.fault == ContentFault::Status) {
    if (!sw.retry_after.empty()) res.set_header("Retry-After", sw.retry_after);
    send_error(res, sw.status, "", sw.message);
    return;
  }
  uint64_t start = range ? range->first : 0;
  uint64_t end = range ? range->second : size;
  if (sw.fault == ContentFault::WholeFile) {
    start = 0;
    end = size;
    // Without a range the code below answers 200 and sets no Content-Range.
    range.reset();
  }
  uint64_t length = end - start;
  if (range) {
    res.status = 206;
    // Only the header moves: for bytes 100-199 it names 101-200, while the body still starts at
    // byte 100.
    const uint64_t shift = sw.fault == ContentFault::OtherRange ? 1 : 0;
    res.set_header("Content-Range", "bytes " + std::to_string(start + shift) + "-" + std::to_string(end - 1 + shift) +
                                        "/" + std::to_string(size));
  } else {
    res.status = 200;
  }
  if (sw.fault == ContentFault::Short) length = std::min(length, sw.after_bytes);
  if (sw.fault == ContentFault::Overlong) length += kOverlongExtra;
  // Short lowers the announced length itself, but here Content-Length keeps the full value and the
  // provider fails at the cut. With a length of 1000 and after_bytes 300, the client gets 300
  // bytes and a closed connection. A cut at or past the length changes nothing.
  const uint64_t cut = sw.fault == ContentFault::CloseMidBody ? sw.after_bytes : length;

  auto buffer = std::make_shared<std::vector<char>>(kPieceBytes);
  const auto began = std::chrono::steady_clock::now();
  auto piece = [this, fd, buffer, start, hold_body, rate, began](uint64_t offset, size_t want,
                                                                 httplib::DataSink& sink) {
    size_t n = std::min(want, buffer->size());
    // Ends a piece exactly at the hold point, since the test below matches only an equal offset.
    // With a hold at 300000 and full pieces, 262144 bytes go out, then 37856, and the next call
    // waits.
    if (offset < hold_body && offset + n > hold_body) n = static_cast<size_t>(hold_body - offset);
    if (offset == hold_body && !body_gate_.pass()) return false;
    if (rate > 0) {
      // Each piece is timed from the start of the reply rather than from the piece before, so
      // delays do not add up. At 262144 bytes per second the piece at offset 262144 leaves one
      // second in. Time spent at the body gate counts, so later pieces catch up without sleeping.
      std::this_thread::sleep_until(began + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                std::chrono::duration<double>(static_cast<double>(offset) / rate)));
    }
    // The buffer is reused, so bytes that pread does not fill would otherwise repeat the previous
    // piece.
    std::fill_n(buffer->begin(), n, 0);
    // Past the file's end (an overlong body) the bytes stay zeros.
    (void)::pread(fd->get(), buffer->data(), n, static_cast<off_t>(start + offset));
    served_.fetch_add(n);
    return sink.write(buffer->data(), n);
  };
  if (sw.fault == ContentFault::Endless) {
    res.set_chunked_content_provider("application/octet-stream",
                                     [piece, buffer](size_t offset, httplib::DataSink& sink) {
                                       if (offset / buffer->size() >= kEndlessPieces) return false;
                                       return piece(offset, buffer->size(), sink);
                                     });
    return;
  }
  res.set_content_provider(static_cast<size_t>(length), "application/octet-stream",
                           [piece, cut](size_t offset, size_t want, httplib::DataSink& sink) {
                             if (offset >= cut) return false;
                             return piece(offset, std::min<uint64_t>(want, cut - offset), sink);
                           });
}

void TicketContentApi::manifest(const httplib::Request& req, httplib::Response& res) {
  if (!state_.ticket_allowed(req, res)) return;
  File file;
  uint32_t chunk = 0;
  {
    std::lock_guard g(mu_);
    // The order sets which answer wins: a set status hides the checking replies, and those hide
    // the 204 for a missing file. With times at 2, two requests get 202 and the third gets the
    // chunk list.
    if (manifest_status_ != 0) {
      send_error(res, manifest_status_, "", "");
      return;
    }
    if (checking_times_ > 0) {
      --checking_times_;
      send_json(res, 202, "{\"checking\":{\"done\":" + std::to_string(checking_done_) +
                              ",\"total\":" + std::to_string(checking_total_) + "}}");
      return;
    }
    // Only the file added under the empty path is described; the per-ticket lookup of set_file_for
    // is not used here.
    const auto it = files_.find("");
    if (it == files_.end()) {
      res.status = 204;
      return;
    }
    file = it->second;
    chunk = manifest_chunk_;
  }
  const UniqueFd fd(::open(file.local.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0) {
    send_error(res, 500, "", "cannot read the file");
    return;
  }
  if (chunk == 0) chunk = chunk_size_for_file(static_cast<uint64_t>(st.st_size));
  Result<FileChunks> chunks = file_chunks_hash(fd.get(), chunk, ChunkProgress{});
  if (!chunks.ok()) {
    send_error(res, 500, "", chunks.error().text());
    return;
  }
  const std::vector<uint8_t> bytes = chunk_list_encode(chunks->list);
  res.status = 200;
  res.set_header("x-tarlume-mtime", std::to_string(file.modified));
  res.set_content(std::string(bytes.begin(), bytes.end()), "application/octet-stream");
}

}  // namespace tarlume::testpeer
