/*
 * Moves a file piece by piece over HTTPS, from its end towards its start, while another route
 * works from the front. ticket_get_content and ticket_put_range both run lane_loop, which claims
 * the highest piece left in the LaneShare and ends at a stop, a failure or a piece the front has
 * already passed. A download piece goes through PieceReceiver into the part file and is then
 * reported to the shared record; an upload piece is read into memory and sent in one request.
 * LaneShare::set_pieces has to run before the lanes, or there is nothing to claim.
 */
#include "receive/route/ticket_range.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <span>
#include <utility>
#include <vector>

#include "base/file_io.h"
#include "base/path_text.h"
#include "base/refused.h"
#include "base/unique_fd.h"
#include "engine/treehash/treehash.h"
#include "receive/api/bounds.h"
#include "receive/api/request_error.h"
#include "receive/api/ticket_request.h"

namespace tarlume {
namespace {


bool lanes_stopped(LaneShare& share) {
  return (share.stop != nullptr && share.stop->load(std::memory_order_acquire)) || share.failure.stop_requested();
}

HttpRequest lane_request(const LaneShare& share, std::string_view secret, std::string method, std::string target) {
  HttpRequest request;
  request.method = std::move(method);
  request.target = std::move(target);
  add_ticket_header(request, secret);
  request.headers.push_back({"x-tarlume-lane", std::to_string(share.lane)});
  request.time_limit_s = kLaneRequestLimitSeconds;
  return request;
}

// Opens the part file for writing without creating, truncating or following a link;
// it must be a regular file.
Result<UniqueFd> open_part(const std::filesystem::path& part) {
  const std::string cannot = "cannot write " + path_text(part);
  UniqueFd fd(::open(part.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
  if (!fd) return Error::last_os().context(cannot);
  struct stat st {};
  // Asked of the open descriptor and not of the path, so the answer is about the very file the
  // writes will reach.
  if (::fstat(fd.get(), &st) != 0) return Error::last_os().context(cannot);
  if (!S_ISREG(st.st_mode)) return Error::msg("not a regular file").context(cannot);
  return fd;
}

// Takes the body of one piece's reply and writes it, a mebibyte at a time, into the
// part file; every write is looked at first (stops, the front, the record's close).
// Writes end on multiples of the buffer's size (1 MiB) in the file, so that each is
// hashed as whole aligned subtrees.
class PieceReceiver final : public BodyReceiver {
 public:
  PieceReceiver(LaneShare& share, const ServerClient& client, ByteRange piece, std::span<uint8_t> buffer)
      : share_(share), client_(client), start_(piece.first), end_(piece.second), pos_(piece.first), buffer_(buffer) {}

  Status head(const HttpReply& reply) override {
    // Any other status is let through as text, so that get_piece can turn the server's reply into
    // an error. The part file is opened only further down, so such a reply never touches it.
    if (reply.status != 206) {
      gather_ = true;
      return {};
    }
    const std::string* range = reply.header("content-range");
    // Compared as text with the range asked for, total size included. Bytes of another range would
    // otherwise be written at this piece's offset.
    if (range == nullptr || *range != lane_content_range(start_, end_, share_.item.bytes)) {
      return own(Error::msg(client_.address + " did not send the range asked for"));
    }
    Result<UniqueFd> fd = open_part(share_.part);
    if (!fd.ok()) return own(std::move(fd).error());
    fd_ = std::move(fd).value();
    return {};
  }

  Status data(std::span<const uint8_t> bytes) override {
    if (gather_) {
      if (body_.size() + bytes.size() > kMaxErrorBodyBytes) return Error::msg("the error reply is too long");
      body_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      return {};
    }
    // pos_ + fill_ never passes end_, so the subtraction cannot wrap; it counts the bytes still
    // waiting in the buffer as well as those written.
    if (bytes.size() > end_ - pos_ - fill_) {
      return own(Error::msg(client_.address + " sent more than was asked for"));
    }
    // Taken from the budget the fast route takes from: both together keep to the limit.
    if (!pace_through(share_.budget, bytes.size(), share_.clock, share_.stop)) {
      ended_ = true;
      return Error::msg("stopped");
    }
    while (!bytes.empty()) {
      // Room up to the next multiple of the buffer's size in the file. A piece starting at
      // 3,276,800 is 131,072 past a mebibyte, so its first write takes 917,504 bytes and ends at 4
      // MiB; after that whole buffers follow, and only the piece's end cuts one short.
      const size_t room = buffer_.size() - static_cast<size_t>(pos_ % buffer_.size());
      const size_t n = std::min(bytes.size(), room - fill_);
      std::copy_n(bytes.begin(), n, buffer_.begin() + static_cast<std::ptrdiff_t>(fill_));
      fill_ += n;
      bytes = bytes.subspan(n);
      if (fill_ == room || pos_ + fill_ == end_) TL_TRY(write_read());
    }
    return {};
  }

  // Ends the copy after a read: a stop, another lane's failure or the front past pos
  // end it cleanly; a closed record too, and then nothing of the read is written.
  Status write_read() {
    // begin_write stands last in the condition, so it is called only when the other checks let the
    // write go on, and each one that succeeds is matched by the end_write below.
    if (lanes_stopped(share_) || share_.beside->front.load(std::memory_order_acquire) > pos_ ||
        !share_.beside->begin_write()) {
      ended_ = true;
      return Error::msg("stopped");
    }
    Status written = pwrite_all(fd_.get(), buffer_.first(fill_), pos_);
    // Before the result is looked at, so that a failed write closes its begin_write too.
    share_.beside->end_write();
    if (!written.ok()) return own(std::move(written).error().context("cannot write " + path_text(share_.part)));
    // Hashed after the write succeeded and before pos_ moves, so hashed() and pos() describe the
    // same bytes. What is still in the buffer when the copy ends belongs to neither.
    treehash_add(pos_, buffer_.first(fill_), share_.item.bytes, scratch_);
    hashed_.insert(hashed_.end(), scratch_.begin(), scratch_.end());
    pos_ += fill_;
    fill_ = 0;
    return {};
  }

  bool gathered() const { return gather_; }
  std::string body() { return std::move(body_); }
  std::optional<Error>& own_failure() { return own_; }
  bool ended() const { return ended_; }
  uint64_t pos() const { return pos_; }
  // Subtrees of the bytes written so far.
  const std::vector<TreeHashPiece>& hashed() const { return hashed_; }

 private:
  Error own(Error e) {
    // The first failure is kept besides being returned, so that get_piece reports it in place of a
    // download that broke off.
    if (!own_) own_ = e;
    return e;
  }

  LaneShare& share_;
  const ServerClient& client_;
  const uint64_t start_;
  const uint64_t end_;
  uint64_t pos_;
  const std::span<uint8_t> buffer_;
  size_t fill_ = 0;
  UniqueFd fd_;
  bool gather_ = false;
  std::string body_;
  std::optional<Error> own_;
  bool ended_ = false;
  std::vector<TreeHashPiece> scratch_;
  std::vector<TreeHashPiece> hashed_;
};

Status get_piece(LaneShare& share, const ServerClient& client, std::string_view secret, ByteRange piece,
                 std::span<uint8_t> buffer) {
  std::string target = std::string(kTicketApi) + "content";
  if (!share.item.path.empty()) target += "?path=" + query_escape(share.item.path);
  HttpRequest request = lane_request(share, secret, "GET", std::move(target));
  request.headers.push_back({"x-tarlume-source", share.source});
  request.headers.push_back({"Range", lane_range_header(piece.first, piece.second)});

  PieceReceiver receiver(share, client, piece, buffer);
  Result<HttpReply> sent = client.send(request, receiver);
  if (!sent.ok()) return describe_request_error(client, sent.error());
  HttpReply& reply = *sent;
  if (receiver.own_failure()) return std::move(*receiver.own_failure());
  if (receiver.gathered()) {
    reply.body = receiver.body();
    // A reply other than 206 ends as a failure either way: with the server's own error when there
    // is one, else with the line below.
    TL_TRY(ticket_read_reply(client, reply));
    return Error::msg(client.address + " did not send the range asked for");
  }
  const uint64_t pos = receiver.pos();
  // A copy ended on purpose is expected to be short, so neither the body's status nor the missing
  // bytes count as a failure then.
  if (!receiver.ended()) {
    const std::string broke = "the download from " + client.address + " broke off";
    if (!reply.body_status.ok()) return std::move(reply.body_status).error().context(broke);
    if (pos != piece.second) return Error::msg(broke);
  }
  // A piece ended early still hands over what it wrote. The record gets the bytes and their
  // subtrees before lower_back, which is called only for a piece complete to its end, since a
  // partial one leaves a gap there.
  if (pos > piece.first) {
    share.beside->add(piece.first, pos, receiver.hashed());
    share.lane_bytes.fetch_add(pos - piece.first, std::memory_order_relaxed);
  }
  if (pos == piece.second) share.beside->lower_back(piece.first);
  return {};
}

Status read_piece(const LaneShare& share, ByteRange piece, std::string& out) {
  const std::string cannot = "cannot read " + path_text(share.file.local);
  UniqueFd fd(::open(share.file.local.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) return Error::last_os().context(cannot);
  out.resize(piece.second - piece.first);
  Status read = pread_exact(fd.get(), std::span(reinterpret_cast<uint8_t*>(out.data()), out.size()), piece.first);
  if (!read.ok()) return std::move(read).error().context(cannot);
  return {};
}

Status put_piece(LaneShare& share, const ServerClient& client, std::string_view secret, ByteRange piece) {
  HttpRequest request = lane_request(share, secret, "PUT", std::string(kTicketApi) + "range");
  request.headers.push_back({"Content-Range", lane_content_range(piece.first, piece.second, share.size)});
  // Read before the loop, so that every retry sends the same bytes again.
  TL_TRY(read_piece(share, piece, request.body.emplace()));
  for (;;) {
    Result<HttpReply> sent = ticket_send(client, request);
    if (!sent.ok()) return std::move(sent).error();
    if (sent->status == 204) {
      const uint64_t reported = read_front_header(sent->header("x-tarlume-front"));
      uint64_t now = share.front.load(std::memory_order_relaxed);
      // Raises the front to the highest value reported and never lowers it: if one lane stores 40
      // MiB, a late reply saying 30 changes nothing. A failed exchange reloads `now`, so the loop
      // also ends when another lane has stored more.
      while (now < reported &&
             !share.front.compare_exchange_weak(now, reported, std::memory_order_release, std::memory_order_relaxed)) {
      }
      share.lane_bytes.fetch_add(piece.second - piece.first, std::memory_order_relaxed);
      return {};
    }
    Result<json::Value> read = ticket_read_reply(client, *sent);
    Error failure = read.ok() ? Error::msg(client.address + " did not take the range sent") : std::move(read).error();
    const Refused* refused = failure.find<Refused>();
    // Only this refusal is retried, with no limit on the tries but a stop. A stop returns success
    // without counting the piece, as lane_loop sees the stop next.
    if (refused == nullptr || refused->code() != "session_not_ready") return failure;
    share.clock.sleep_ns(kNotReadyPauseNs);
    if (lanes_stopped(share)) return {};
  }
}

// The loop both kinds of lane share; `move` moves one piece.
// A download lane also ends once the receive session has closed the record.
template <class Move>
void lane_loop(LaneShare& share, const std::atomic<uint64_t>& front, Move&& move) {
  for (;;) {
    if (share.stop != nullptr && share.stop->load(std::memory_order_acquire)) return;
    if (share.failure.stop_requested()) return;
    if (share.beside && share.beside->closed()) return;
    const std::optional<ByteRange> piece = share.claim();
    if (!piece) return;
    // Pieces are claimed from the end down, so once one lies wholly behind the front all those
    // left do too, and they are dropped for every lane. A piece the front has only partly passed
    // is still moved.
    if (piece->second <= front.load(std::memory_order_acquire)) {
      share.claim_none();
      return;
    }
    if (Status moved = move(*piece); !moved.ok()) {
      share.failure.record(std::move(moved).error());
      return;
    }
    if (share.stop != nullptr && share.stop->load(std::memory_order_acquire)) return;
  }
}

}  // namespace

void LaneShare::set_pieces(uint64_t total) {
  const std::lock_guard lock(left_mutex_);
  total_ = total;
  // Rounded up, so a short last piece counts: 10 MiB in pieces of 4 MiB makes 3. A piece size of 0
  // leaves nothing to claim instead of dividing by zero.
  left_ = piece == 0 ? 0 : (total + piece - 1) / piece;
}

std::optional<ByteRange> LaneShare::claim() {
  const std::lock_guard lock(left_mutex_);
  if (left_ == 0) return std::nullopt;
  // With those 3 pieces the claims are 8..10, 4..8 and 0..4 MiB; the short one goes first. The
  // lock keeps two lanes from getting the same piece.
  const uint64_t n = left_--;
  return ByteRange{(n - 1) * piece, std::min(n * piece, total_)};
}

void LaneShare::claim_none() {
  const std::lock_guard lock(left_mutex_);
  left_ = 0;
}

std::string lane_range_header(uint64_t start, uint64_t end) {
  // `end` is exclusive here but inclusive in HTTP: 0 and 1,048,576 give "bytes=0-1048575". The
  // range must not be empty, or end - 1 would fall before the start.
  return "bytes=" + std::to_string(start) + "-" + std::to_string(end - 1);
}

std::string lane_content_range(uint64_t start, uint64_t end, uint64_t size) {
  return "bytes " + std::to_string(start) + "-" + std::to_string(end - 1) + "/" + std::to_string(size);
}

std::string lane_source_text(const DownloadItem& item) {
  // A missing time is sent as 0: 1,048,576 bytes without one give "1048576:0".
  return std::to_string(item.bytes) + ":" + std::to_string(item.modified.value_or(0));
}

uint64_t read_front_header(const std::string* value) {
  if (value == nullptr || value->empty()) return 0;
  for (const char c : *value) {
    if (c != '\t' && (c < 0x21 || c > 0x7e)) return 0;
  }
  uint64_t n = 0;
  for (const char c : *value) {
    if (c < '0' || c > '9') return 0;
    const auto digit = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, so the number cannot wrap: 18446744073709551615 is read, one more
    // gives 0. A result of 0 is harmless to put_piece, which only ever raises the front.
    if (n > (UINT64_MAX - digit) / 10) return 0;
    n = n * 10 + digit;
  }
  return n;
}

void ticket_get_content(LaneShare& share, const ServerClient& client, std::string_view secret) {
  // One buffer for each lane, used again for every piece; its size also sets where the writes in
  // the file end.
  std::vector<uint8_t> buffer(kDownloadBufferBytes);
  lane_loop(share, share.beside->front,
            [&](ByteRange piece) { return get_piece(share, client, secret, piece, buffer); });
}

void ticket_put_range(LaneShare& share, const ServerClient& client, std::string_view secret) {
  lane_loop(share, share.front, [&](ByteRange piece) { return put_piece(share, client, secret, piece); });
}

}  // namespace tarlume
