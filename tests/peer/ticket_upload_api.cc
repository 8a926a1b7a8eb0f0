/*
 * Serves an upload in numbered parts: create finds or makes it, each part goes to a file of its
 * own, and finish compares the whole file's tree hash with the client's checksum. Part handlers
 * hash while they store and merge their share into the upload's tree, which leaves finish little
 * to read back. `mu_` guards the map, counters and test switches, and each upload's own mutex its
 * progress; neither is taken while the other is held. Handlers keep an upload by shared_ptr, so a
 * delete cannot pull it from under them. The seed route measures how much of a posted chunk list
 * the server's copy already has.
 */
#include "tests/peer/ticket_upload_api.h"

#include <fcntl.h>
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>

#include "base/file_io.h"
#include "base/json_fields.h"
#include "base/json_write.h"
#include "base/unique_fd.h"
#include "blake3.h"
#include "engine/delta/basis_hash.h"
#include "engine/delta/chunk_list.h"
#include "engine/treehash/treehash.h"
#include "proto/hex.h"

namespace tarlume::testpeer {
namespace {

constexpr std::string_view kUploads = "/api/v1/transfers/ticket/uploads";
// Bytes gathered before a part's data goes to its file.
constexpr size_t kWriteBatch = size_t{1} << 20;
// A silent finish is let go after this long at most, so that the server can stop.
constexpr auto kHoldLimit = std::chrono::seconds(5);

struct CreateBody {
  std::string fingerprint;
  std::string path;
  uint64_t size = 0;
};

void json_fields(json::Fields& f, CreateBody& b) {
  f.name("CreateBody");
  f.required("fingerprint", b.fingerprint);
  f.defaulted("path", b.path);
  f.required("size", b.size);
}

struct FinishBody {
  std::string checksum;
};

void json_fields(json::Fields& f, FinishBody& b) {
  f.name("FinishBody");
  f.required("checksum", b.checksum);
}

std::string hex_of(blake3_hasher& h) {
  std::array<uint8_t, 32> out{};
  blake3_hasher_finalize(&h, out.data(), out.size());
  return hex_encode(out);
}

// Rounds up: 10 bytes in parts of 4 make 3 parts, 8 bytes make 2. Size 0 makes none, so an empty
// file can be finished without a part. `b` must not be 0, which create() sees to.
uint64_t part_count(uint64_t size, uint64_t b) { return size / b + (size % b != 0 ? 1 : 0); }

// Reads and drops the rest of a body the handler does not want.
void drain(const httplib::ContentReader& reader) {
  // Bytes left unread on a kept connection would be taken for the start of the next request.
  reader([](const char*, size_t) { return true; });
}

}  // namespace

// One upload's state. The id, size, fingerprint, path, part size and secret are set before it
// enters the map and do not change afterwards, which is why create() may compare them under `mu_`
// alone. The received parts, the tree and the finish's progress change later and need `mu`.
struct TicketUploadApi::Upload {
  std::mutex mu;
  PeerUpload view;
  // The whole file's tree, from the shares of the parts received.
  TreeHash tree;
  // How far the running finish has read back, as an offset in the whole file; status() reports it
  // only while `assembling` is set.
  uint64_t assembled = 0;
  bool assembling = false;
  std::string secret;  // of the ticket that created it: an upload is found again only by its own
};

TicketUploadApi::TicketUploadApi(TicketPeerState& state, std::filesystem::path scratch)
    : state_(state), scratch_(std::move(scratch)) {}

TicketUploadApi::~TicketUploadApi() { release_held(); }

void TicketUploadApi::install(httplib::Server& server) {
  // Every part thread keeps a connection, and each connection holds a server thread
  // while it lives: the default pool of 8 would leave a ninth request waiting.
  server.new_task_queue = [] { return new httplib::ThreadPool(32); };
  server.Post(std::string(kUploads), [this](const httplib::Request& req, httplib::Response& res) { create(req, res); });
  server.Put(std::string(kUploads) + R"(/([^/]+)/part/(\d+))",
             [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
               if (!state_.ticket_allowed(req, res)) return drain(reader);
               const std::shared_ptr<Upload> up = find(req.matches[1]);
               if (!up) {
                 drain(reader);
                 return send_error(res, 404, "no_upload", "");
               }
               const uint64_t n = std::stoull(req.matches[2]);
               std::function<void()> hook;
               {
                 std::lock_guard<std::mutex> g(mu_);
                 // Looking a refusal up does not use it up: the part is refused on each later try
                 // too, unlike creates, whose refusals are counted down.
                 if (const auto r = part_refusals_.find(n); r != part_refusals_.end()) {
                   drain(reader);
                   return send_error(res, r->second, "", "");
                 }
                 hook = part_hook_;
               }
               // Run on a copy outside the lock and before the body is read, so a hook that blocks
               // holds up this part alone.
               if (hook) hook();
               uint64_t size = 0;
               uint64_t b = 1;
               {
                 std::lock_guard<std::mutex> g(up->mu);
                 size = up->view.size;
                 b = up->view.part_bytes;
               }
               if (n >= part_count(size, b)) {
                 drain(reader);
                 return send_error(res, 400, "no_such_part", "");
               }
               // With size 10 and parts of 4, part 2 starts at 8 and holds min(4, 2) = 2 bytes.
               // The check above keeps n * b below the size, so neither the product nor the
               // subtraction can wrap.
               const uint64_t length = std::min(b, size - n * b);
               const uint64_t start = n * b;
               // A file of its own: writers of one file would queue on its lock.
               const UniqueFd part(
                   ::open(part_path(req.matches[1], n).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
               // A failed open is not answered at once: the body is still read to its end, and the
               // flush below turns the bad descriptor into a refusal.
               const int fd = part.get();
               // The part's own checksum, and its share of the whole file's tree, both
               // hashed a batch at a time here, so that the finish has little left to do.
               blake3_hasher h;
               blake3_hasher_init(&h);
               // A tree of the part's own, so hashing needs no lock; it joins the upload's tree
               // only after the part has passed its checks.
               TreeHash share = treehash_new(size);
               std::vector<TreeHashPiece> pieces;
               std::vector<uint8_t> batch;
               batch.reserve(kWriteBatch);
               uint64_t got = 0;
               bool written = true;
               // Hashes and counts each batch, but stores it only while it fits the part. With a
               // part of 2 MiB and a body of 2.5 MiB, two batches are stored and the last half
               // only counted, so `got` ends at 2.5 MiB and the part is refused for its length.
               const auto flush = [&] {
                 blake3_hasher_update(&h, batch.data(), batch.size());
                 if (got + batch.size() <= length && !batch.empty()) {
                   // The tree needs the offset in the whole file, while the part's file is written
                   // at the offset within the part.
                   treehash_add(start + got, batch, size, pieces);
                   for (const TreeHashPiece& p : pieces) treehash_merge(share, p);
                   written = written && fd >= 0 && pwrite_all(fd, batch, got).ok();
                 }
                 got += batch.size();
                 batch.clear();
               };
               reader([&](const char* data, size_t len) {
                 const auto* p = reinterpret_cast<const uint8_t*>(data);
                 while (len > 0) {
                   // Data comes in pieces of any size. With 900 KiB gathered, a piece of 300 KiB
                   // gives 124 KiB to fill the batch, and the other 176 KiB start the next one.
                   const size_t take = std::min(len, kWriteBatch - batch.size());
                   batch.insert(batch.end(), p, p + take);
                   p += take;
                   len -= take;
                   if (batch.size() == kWriteBatch) flush();
                 }
                 return true;
               });
               // Writes what did not fill a batch. An empty rest changes neither the hash nor the
               // count.
               flush();
               if (got != length || !written) return send_error(res, 400, "bad_part_length", "");
               // The number enters `received` only past both checks, so the share of a refused
               // part never reaches the tree.
               if (req.get_param_value("checksum") != hex_of(h)) return send_error(res, 400, "checksum_mismatch", "");
               {
                 std::lock_guard<std::mutex> g(up->mu);
                 // A part sent again brings the same bytes: its share is in the tree already.
                 if (up->view.received.insert(n).second) {
                   for (const auto& [at, node] : share.pieces) treehash_merge(up->tree, at, node.cv, node.length);
                 }
               }
               {
                 std::lock_guard<std::mutex> g(mu_);
                 // Keeps repeats, in the order in which parts were completed: a part sent twice is
                 // here twice, but once in `received`.
                 parts_stored_.push_back(n);
               }
               send_json(res, 200, "{}");
             });
  server.Post(std::string(kUploads) + R"(/([^/]+)/finish)",
              [this](const httplib::Request& req, httplib::Response& res) { finish(req, res); });
  server.Get(std::string(kUploads) + R"(/([^/]+))",
             [this](const httplib::Request& req, httplib::Response& res) { status(req, res); });
  // The pattern takes the rest of the path with any slashes in it, so an id that holds "/" can be
  // matched.
  server.Delete(std::string(kUploads) + R"(/(.+))",
                [this](const httplib::Request& req, httplib::Response& res) { remove(req, res); });
  server.Post("/api/v1/transfers/ticket/seed",
              [this](const httplib::Request& req, httplib::Response& res) { seed(req, res); });
}

void TicketUploadApi::set_part_bytes(uint64_t bytes) {
  std::lock_guard<std::mutex> g(mu_);
  part_bytes_ = bytes;
}

void TicketUploadApi::set_max_in_flight(uint64_t n) {
  std::lock_guard<std::mutex> g(mu_);
  max_in_flight_ = n;
}

void TicketUploadApi::refuse_creates(int status, size_t count) {
  std::lock_guard<std::mutex> g(mu_);
  create_status_ = status;
  create_refusals_ = count;
}

void TicketUploadApi::refuse_part(uint64_t n, int status) {
  std::lock_guard<std::mutex> g(mu_);
  part_refusals_[n] = status;
}

void TicketUploadApi::on_part(std::function<void()> hook) {
  std::lock_guard<std::mutex> g(mu_);
  part_hook_ = std::move(hook);
}

// The mode holds for the next `count` finishes, after which they are normal again.
void TicketUploadApi::set_finish(FinishMode mode, size_t count) {
  std::lock_guard<std::mutex> g(mu_);
  finish_mode_ = mode;
  finish_mode_count_ = count;
}

// Only noted here: a silent finish copies the number into the countdown that status() uses.
void TicketUploadApi::set_assembling_polls(size_t n) {
  std::lock_guard<std::mutex> g(mu_);
  assembling_polls_ = n;
}

void TicketUploadApi::release_held() {
  {
    // Set under the lock, so a finish that has just tested the flag and is about to sleep cannot
    // miss the notice. The flag is not cleared again, so later silent finishes do not wait either.
    std::lock_guard<std::mutex> g(mu_);
    stopping_ = true;
  }
  held_cv_.notify_all();
  finish_gate_.stop();
}

void TicketUploadApi::set_server_copy(std::filesystem::path copy) {
  std::lock_guard<std::mutex> g(mu_);
  server_copy_ = std::move(copy);
}

// Takes effect with the next chunk list posted, which copies `answers` into the countdown.
// SIZE_MAX means that the work never ends.
void TicketUploadApi::set_seed_working(size_t answers, bool done_grows) {
  std::lock_guard<std::mutex> g(mu_);
  seed_working_ = answers;
  seed_done_grows_ = done_grows;
}

// A status of 0 lifts the refusal.
void TicketUploadApi::refuse_seed(int status) {
  std::lock_guard<std::mutex> g(mu_);
  seed_status_ = status;
}

std::vector<PeerUpload> TicketUploadApi::uploads() const {
  // The pointers are copied first, so that each upload's mutex is taken without holding `mu_`.
  // Each view is consistent in itself, but they are not all from the same moment.
  std::vector<std::shared_ptr<Upload>> all;
  {
    std::lock_guard<std::mutex> g(mu_);
    for (const auto& [id, up] : uploads_) all.push_back(up);
  }
  std::vector<PeerUpload> out;
  for (const std::shared_ptr<Upload>& up : all) {
    std::lock_guard<std::mutex> g(up->mu);
    out.push_back(up->view);
  }
  return out;
}

std::vector<uint64_t> TicketUploadApi::parts_stored() const {
  std::lock_guard<std::mutex> g(mu_);
  return parts_stored_;
}

size_t TicketUploadApi::finishes() const {
  std::lock_guard<std::mutex> g(mu_);
  return finishes_;
}

size_t TicketUploadApi::status_requests() const {
  std::lock_guard<std::mutex> g(mu_);
  return status_requests_;
}

size_t TicketUploadApi::seed_posts() const {
  std::lock_guard<std::mutex> g(mu_);
  return seed_posts_;
}

std::optional<uint64_t> TicketUploadApi::seed_reused() const {
  std::lock_guard<std::mutex> g(mu_);
  return seed_reused_;
}

std::filesystem::path TicketUploadApi::part_path(const std::string& id, uint64_t n) const {
  // An id may hold "/" (set_next_id): the part files stay in the scratch folder.
  std::string name;
  for (const char c : id) {
    if (c == '/') {
      name += "%2F";
    } else {
      name.push_back(c);
    }
  }
  // Part 3 of the id "a/b" becomes "a%2Fb.part3".
  return scratch_ / (name + ".part" + std::to_string(n));
}

void TicketUploadApi::set_next_id(std::string id) {
  std::lock_guard<std::mutex> g(mu_);
  // Serves one new upload: create() clears it on use. A create that finds an existing upload
  // leaves it for later.
  next_id_ = std::move(id);
}

void TicketUploadApi::on_finished(std::function<void(const httplib::Request&, const PeerUpload&)> hook) {
  std::lock_guard<std::mutex> g(mu_);
  finished_hook_ = std::move(hook);
}

// Joins the part files in order of their numbers, whether or not the upload was finished, and
// checks no hash. A part that was never sent fails at its open, and `to` then keeps what was
// written up to there.
Status TicketUploadApi::assemble(const std::string& id, const std::filesystem::path& to) const {
  const std::shared_ptr<Upload> up = find(id);
  if (!up) return Error::msg("no upload " + id);
  uint64_t size = 0;
  uint64_t b = 1;
  {
    std::lock_guard<std::mutex> g(up->mu);
    size = up->view.size;
    b = up->view.part_bytes;
  }
  const UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!out) return Error::last_os();
  std::vector<uint8_t> buffer(size_t{1} << 20);
  for (uint64_t n = 0; n < part_count(size, b); ++n) {
    const UniqueFd part(::open(part_path(id, n).c_str(), O_RDONLY | O_CLOEXEC));
    if (!part) return Error::last_os();
    for (;;) {
      const ssize_t got = ::read(part.get(), buffer.data(), buffer.size());
      if (got < 0) return Error::last_os();
      if (got == 0) break;
      TL_TRY(write_all(out.get(), std::span<const uint8_t>(buffer.data(), static_cast<size_t>(got))));
    }
  }
  return {};
}

std::vector<std::string> TicketUploadApi::deletes() const {
  std::lock_guard<std::mutex> g(mu_);
  return deletes_;
}

void TicketUploadApi::remove(const httplib::Request& req, httplib::Response& res) {
  if (!state_.ticket_allowed(req, res)) return;
  std::lock_guard<std::mutex> g(mu_);
  // The target is kept as the client sent it, escapes included. It is noted before the lookup, and
  // an unknown id is answered 204 as well. The part files stay on disk.
  deletes_.push_back(req.target);
  uploads_.erase(req.matches[1]);
  res.status = 204;
}

std::shared_ptr<TicketUploadApi::Upload> TicketUploadApi::find(const std::string& id) const {
  std::lock_guard<std::mutex> g(mu_);
  const auto it = uploads_.find(id);
  return it == uploads_.end() ? nullptr : it->second;
}

void TicketUploadApi::create(const httplib::Request& req, httplib::Response& res) {
  if (!state_.ticket_allowed(req, res)) return;
  CreateBody body;
  if (!json::read(req.body, body).ok()) return send_error(res, 400, "bad_request", "");
  std::shared_ptr<Upload> up;
  uint64_t in_flight = 0;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (create_refusals_ > 0) {
      --create_refusals_;
      return send_error(res, create_status_, "", "");
    }
    in_flight = max_in_flight_;
    // The same file again (size, fingerprint, path) under the same ticket gets the same
    // upload back.
    const std::string secret = req.get_header_value("x-tarlume-ticket");
    for (const auto& [id, held] : uploads_) {
      if (held->view.size == body.size && held->view.fingerprint == body.fingerprint && held->view.path == body.path &&
          held->secret == secret) {
        up = held;
      }
    }
    if (!up) {
      up = std::make_shared<Upload>();
      up->view.id = next_id_ ? *std::exchange(next_id_, std::nullopt) : "up" + std::to_string(uploads_.size() + 1);
      up->view.size = body.size;
      up->view.fingerprint = body.fingerprint;
      up->view.path = body.path;
      up->secret = secret;
      // At least 1, since part counts divide by it. The value is fixed for this upload; a later
      // set_part_bytes() reaches only new ones.
      up->view.part_bytes = std::max<uint64_t>(part_bytes_, 1);
      up->tree = treehash_new(body.size);
      uploads_[up->view.id] = up;
    }
  }
  std::lock_guard<std::mutex> g(up->mu);
  std::string out;
  json::Writer w(out);
  w.begin_object().field("id", up->view.id).key("parts").begin_array();
  uint64_t received = 0;
  for (const uint64_t n : up->view.received) {
    w.begin_object().field("index", n).field("received", true).end_object();
    // The last part may be shorter: with size 10, parts of 4 and parts 0 and 2 received, this adds
    // up to 4 + 2 = 6.
    received += std::min(up->view.part_bytes, up->view.size - n * up->view.part_bytes);
  }
  w.end_array()
      .field("partBytes", up->view.part_bytes)
      .field("received", received)
      .field("maxInFlight", in_flight)
      .end_object();
  send_json(res, 200, std::move(out));
}

void TicketUploadApi::finish(const httplib::Request& req, httplib::Response& res) {
  if (!state_.ticket_allowed(req, res)) return;
  const std::shared_ptr<Upload> up = find(req.matches[1]);
  if (!up) return send_error(res, 404, "no_upload", "");
  FinishBody body;
  if (!json::read(req.body, body).ok()) return send_error(res, 400, "bad_request", "");
  FinishMode mode = FinishMode::Normal;
  uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> g(mu_);
    ++finishes_;
    // A new finish means the client gave up on any held one.
    generation = ++held_generation_;
    if (finish_mode_count_ > 0) {
      mode = finish_mode_;
      --finish_mode_count_;
    }
  }
  held_cv_.notify_all();
  if (mode == FinishMode::Refused) return send_error(res, 500, "", "");
  // Holds the answer back until release_held(), a newer finish or the time limit, then answers
  // without checking the checksum or marking the upload finished. The predicate also covers
  // wakeups without cause.
  if (mode == FinishMode::Silent) {
    std::unique_lock<std::mutex> lk(mu_);
    assembling_left_ = assembling_polls_;
    held_cv_.wait_for(lk, kHoldLimit, [&] { return stopping_ || held_generation_ != generation; });
    return send_json(res, 200, "{}");
  }

  uint64_t size = 0;
  uint64_t b = 1;
  std::string id;
  TreeHash tree;
  {
    std::lock_guard<std::mutex> g(up->mu);
    size = up->view.size;
    b = up->view.part_bytes;
    // Only numbers below the part count get into `received`, and a set holds each once, so equal
    // counts mean that no part is missing.
    if (up->view.received.size() != part_count(size, b)) return send_error(res, 409, "parts_missing", "");
    up->assembling = true;
    up->assembled = 0;
    id = up->view.id;
    // A copy, a handful of nodes: a finish asked again finds the tree as it was.
    tree = up->tree;
  }
  // The parts hashed their shares of the tree as they arrived; what none could hash
  // (chunks cut by part edges, a file too small to split) is read back in order.
  const TreeHashReader read_back = [&](uint64_t offset, std::span<uint8_t> out) -> Status {
    // Splits a read at part edges. With parts of 4, reading 5 bytes at offset 6 takes 2 bytes from
    // part 1 at 2, then 3 bytes from part 2 at 0.
    while (!out.empty()) {
      const uint64_t n = offset / b;
      const uint64_t within = offset - n * b;
      const size_t take = static_cast<size_t>(std::min<uint64_t>(out.size(), b - within));
      const UniqueFd part(::open(part_path(id, n).c_str(), O_RDONLY | O_CLOEXEC));
      if (!part) return Error::last_os();
      TL_TRY(pread_exact(part.get(), out.first(take), within));
      out = out.subspan(take);
      offset += take;
      // Locked for each piece and not for the whole read, so status() can report progress in
      // between.
      std::lock_guard<std::mutex> g(up->mu);
      up->assembled = offset;
    }
    return {};
  };
  std::vector<uint8_t> buffer;
  const Result<Blake3Hash> root = treehash_root(tree, size, read_back, buffer);
  // The failure is answered only further down, after `assembling` has been cleared.
  const bool read_all = root.ok();
  const std::string whole = read_all ? hex_encode(*root) : std::string();
  {
    std::lock_guard<std::mutex> g(up->mu);
    up->assembled = size;
  }
  // Waits without a lock, so status polls are still answered and show the full size as assembled.
  if (mode == FinishMode::Slow) finish_gate_.pass();
  PeerUpload finished;
  {
    std::lock_guard<std::mutex> g(up->mu);
    // Cleared before any of the returns below, so a failed finish does not go on looking busy. The
    // received parts are kept, and the client may ask for the finish again.
    up->assembling = false;
    if (!read_all) return send_error(res, 500, "cannot_assemble", "");
    if (whole != body.checksum) return send_error(res, 400, "checksum_mismatch", "");
    up->view.finished = true;
    up->view.blake3 = whole;
    finished = up->view;
  }
  std::function<void(const httplib::Request&, const PeerUpload&)> hook;
  {
    std::lock_guard<std::mutex> g(mu_);
    hook = finished_hook_;
  }
  // Runs on copies with no lock held, and before the reply is set, so its work is done by the time
  // the client sees the 200.
  if (hook) hook(req, finished);
  send_json(res, 200, R"({"ok":true})");
}

void TicketUploadApi::status(const httplib::Request& req, httplib::Response& res) {
  if (!state_.ticket_allowed(req, res)) return;
  const std::shared_ptr<Upload> up = find(req.matches[1]);
  if (!up) return send_error(res, 404, "no_upload", "");
  std::optional<uint64_t> assembled;
  uint64_t size = 0;
  {
    std::lock_guard<std::mutex> g(up->mu);
    size = up->view.size;
    if (up->assembling) assembled = up->assembled;
  }
  {
    std::lock_guard<std::mutex> g(mu_);
    ++status_requests_;
    // Plays a finish still at work after a silent one: each poll uses up one count and reports
    // half the size, such as 5 of 10 bytes. The countdown is shared by all uploads.
    if (!assembled && assembling_left_ > 0) {
      --assembling_left_;
      assembled = size / 2;
    }
  }
  std::string out;
  json::Writer(out).begin_object().field("assembled", assembled).end_object();
  send_json(res, 200, std::move(out));
}

// A body starts the comparison and an empty one asks how it stands, both answered by the same code
// at the end. Posts are counted before any refusal, so refused ones show in seed_posts() too.
void TicketUploadApi::seed(const httplib::Request& req, httplib::Response& res) {
  if (!state_.ticket_allowed(req, res)) return;
  std::optional<std::filesystem::path> copy;
  {
    std::lock_guard<std::mutex> g(mu_);
    ++seed_posts_;
    if (seed_status_ != 0) return send_error(res, seed_status_, "", "");
    copy = server_copy_;
  }
  if (!copy) return send_error(res, 404, "", "");
  if (!req.body.empty()) {
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(req.body.data()), req.body.size());
    Result<ChunkList> posted = chunk_list_decode(bytes);
    if (!posted.ok()) return send_error(res, 400, "bad_chunk_list", posted.error().text());
    // The server's own list of its copy, cut alike, and what of it the posted file shares.
    const UniqueFd fd(::open(copy->c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return send_error(res, 500, "no_copy", "");
    // Uses the chunk settings of the posted list, because only lists cut the same way can share
    // chunks.
    Result<FileChunks> own = file_chunks_hash(fd.get(), posted->chunk, ChunkProgress{});
    if (!own.ok()) return send_error(res, 500, "cannot_read_copy", own.error().text());
    uint64_t reused = 0;
    for (const Reuse& run : chunk_table_build(posted->entries, own->list.entries)) reused += run.len;
    // Locked only after the hashing, so a large copy does not hold up other requests. A new list
    // replaces the result and restarts the countdown.
    std::lock_guard<std::mutex> g(mu_);
    seed_reused_ = reused;
    seed_left_ = seed_working_;
    seed_done_ = 0;
  }
  std::string out;
  json::Writer w(out);
  std::lock_guard<std::mutex> g(mu_);
  // An empty post before any list was compared has nothing to report.
  if (!seed_reused_) return send_error(res, 400, "no_chunk_list", "");
  // The post with the list counts as well: with 2 working answers, it and the next poll say
  // "checking", and the poll after that gives the reused bytes.
  if (seed_left_ > 0) {
    if (seed_left_ != SIZE_MAX) --seed_left_;
    // Without growth `done` stays at 0 in each answer, which looks to the client like work that
    // has stalled.
    if (seed_done_grows_) ++seed_done_;
    w.begin_object().key("checking").begin_object().field("done", seed_done_).field("total", uint64_t{9});
    w.end_object().field("step", "copy").end_object();
  } else {
    w.begin_object().field("reused", *seed_reused_).end_object();
  }
  send_json(res, 200, std::move(out));
}

}  // namespace tarlume::testpeer
