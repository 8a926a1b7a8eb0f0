// Sends one local file to the server of an upload ticket in parts, each with its
// BLAKE3, resuming from the parts the server already holds, and follows the server's
// assembly to the end. Nothing is kept on this side between calls: the upload lives on
// the server, and a new call for the same file gets it back with its part list.
//
//   calling thread: create (409/503 waits) ─ plan ─┬─ part threads (threads) ──┐
//                                                  └─ hash thread ─────────────┤
//   ... wait for the hash (check reports) ─ finish thread, watched by status ──┘
//
// The missing parts are handed out one at a time as the part threads take them, in
// increasing order; a part of at most kMaxHeldPartBytes is read whole, hashed and sent
// from memory, a larger one is hashed and then streamed from the file, so that what the
// server chooses as the part size never decides how much memory the upload takes.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fields.h"
#include "base/result.h"
#include "base/clock.h"
#include "engine/treehash/file_hash.h"
#include "receive/api/ticket_types.h"
#include "version/server_client.h"

namespace tarlume {

// Given by a caller that wants progress as the bytes leave and a stop that cuts a part
// short (the sync client): parts then go out through a PartReader.
struct UploadHook {
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<std::atomic<uint64_t>> counter;  // advanced here
  std::shared_ptr<const std::function<void(uint64_t)>> progress;  // told counter's new value
};

// One part the server knows of.
struct PartView {
  uint32_t index = 0;
  bool received = false;
  bool operator==(const PartView&) const = default;
};
void json_fields(json::Fields& f, PartView& p);

// The reply of the create request; every field required.
struct View {
  std::string id;
  std::vector<PartView> parts;
  uint64_t part_bytes = 0;     // "partBytes": every part but the last
  uint64_t received = 0;       // bytes the server already holds
  uint64_t max_in_flight = 0;  // "maxInFlight"
  bool operator==(const View&) const = default;
};
void json_fields(json::Fields& f, View& v);

// The reply of the status request: bytes assembled so far, none when the server is not
// assembling (null and missing alike).
struct Saving {
  std::optional<uint64_t> assembled;
  bool operator==(const Saving&) const = default;
};
void json_fields(json::Fields& f, Saving& s);

struct UploadResult {
  std::string id;
  std::string blake3;  // lower-case hex when complete, else empty
  uint64_t sent = 0;   // bytes of the parts this call sent
  bool complete = false;
  bool operator==(const UploadResult&) const = default;
};

// The parts of a file of `size` bytes under a part size of `part_bytes`: a part size of
// 0 counts as 1 everywhere, so parts always hold bytes.
struct PartSpan {
  uint64_t offset = 0;
  uint64_t length = 0;
  bool operator==(const PartSpan&) const = default;
};
// ceil(size / max(part_bytes, 1)). Fails: never. Thread: any.
uint64_t upload_part_count(uint64_t size, uint64_t part_bytes);
// Part n (< the count): at n × B, min(B, size − n × B) bytes. Fails: never. Thread: any.
PartSpan upload_part_span(uint64_t size, uint64_t part_bytes, uint64_t n);
// min(max(max_in_flight, 1), cap), at least 1. Fails: never. Thread: any.
unsigned upload_thread_count(uint64_t max_in_flight, unsigned cap);

// The missing parts of an upload, produced one at a time in increasing order as part
// threads take them: memory follows the server's part list, never the part count.
// Safe for concurrent take().
class MissingParts {
 public:
  // A part is missing unless some view with `received` has its index.
  // Fails: never. Thread: any.
  MissingParts(uint64_t count, std::span<const PartView> parts);
  // The lowest missing part not yet taken, or none when every one is taken.
  // Fails: never. Thread: any, concurrently.
  std::optional<uint64_t> take();
  // True when no missing part is left to take.
  // Fails: never. Thread: any, concurrently.
  bool empty();

 private:
  std::optional<uint64_t> peek_locked();

  std::mutex mu_;
  const uint64_t count_;
  std::vector<uint64_t> received_;  // sorted, distinct
  size_t skip_ = 0;                 // received_[skip_] is the next one at or after next_
  uint64_t next_ = 0;
};

// The body of one part request: the part's bytes in order, from memory or straight
// from the file. With a hook, at most 65 536 bytes a read, the hook's stop looked at
// before each read and its counter and progress moved after it, so a stop cuts the part
// within one such piece.
class PartReader {
 public:
  static constexpr size_t kHookedReadMax = 65'536;

  // Over `bytes`, which outlive the reader.
  PartReader(std::span<const uint8_t> bytes, const UploadHook* hook) : bytes_(bytes), length_(bytes.size()), hook_(hook) {}
  // Over `length` bytes of `fd` at `offset`; `path` names the file in failures.
  PartReader(int fd, uint64_t offset, uint64_t length, std::string path, const UploadHook* hook)
      : fd_(fd), offset_(offset), length_(length), path_(std::move(path)), hook_(hook) {}

  uint64_t length() const { return length_; }

  // Fills the front of `out` with the next bytes; 0 once all were handed out.
  // Fails: "the upload was stopped" when the hook's stop is set; "cannot read <path>"
  // over the system's reason, or over "the file ended early". Thread: the request's.
  Result<size_t> read(std::span<uint8_t> out);

  // A streamed body reading through this reader, which must outlive the request.
  // Fails: never. Thread: the owner's.
  HttpUpload upload();

 private:
  std::span<const uint8_t> bytes_;
  int fd_ = -1;
  uint64_t offset_ = 0;
  uint64_t length_ = 0;
  std::string path_;
  const UploadHook* hook_ = nullptr;
  uint64_t at_ = 0;
};

// What the waits of an upload are timed by, and its one time limit tests shorten.
struct UploadOptions {
  WaitClock clock = WaitClock::system();
  uint32_t finish_limit_s = 1800;
  // The whole-file hash beside the parts: two threads outrun any link the parts go
  // over, and leave the processors to the parts' own hashing and encryption.
  FileHashOptions hash{2, kFileHashPieceBytes};
  // The file already opened by the caller (not owned; -1: none): its size comes from
  // fstat and its parts and whole-file hash are read from it alone, so a file swapped
  // for a link after it was opened and checked is never what is sent. The path then
  // only names the file in failures.
  int fd = -1;
};

// Sends `file` to the upload ticket whose secret is `secret`: create (409 retried every
// 5 s for 120 s, 503 every 10 s for 900 s, from the first request; a stop during such a
// wait fails with the refusal), the missing parts on upload_thread_count(maxInFlight,
// thread_cap) threads while the whole file is hashed, then the finish with the hash, on
// a thread of its own while status requests (every second) report the assembly through
// client.on_check as settle steps. A finish that got no reply is followed by status
// requests (every second while "assembled" is present) and a new finish, at most 5
// times; after such a retry, one refused finish is tried once more.
// `done` gets the server's "received" at once and each part's bytes as it is accepted,
// `progress` its new value (from the part threads). `stop` is looked at during the
// create waits, before each part is taken and (with a hook) while hashing; once the
// finish has begun it is not. A stopped call returns complete false.
// Fails: "cannot read <path>" over the system's reason (the file cannot be looked at, a
// part cannot be read; without cause when the whole-file hash cannot be made); the
// request failures of ticket_request.h (Unreached, Refused, Mismatch, "<address>
// answered in a way this version does not understand"), the first failing part's
// deciding; "the upload could not be finished" over the ThreadPanic (the thread's name
// and what it threw) when the finish thread ended abnormally; the system's error when
// no thread can be started.
// Thread: any; all its threads end before it returns.
Result<UploadResult> ticket_https_upload(const ServerClient& client, std::string_view secret, const ChosenFile& file,
                                         unsigned thread_cap, std::shared_ptr<std::atomic<bool>> stop,
                                         std::atomic<uint64_t>& done, const std::function<void(uint64_t)>& progress,
                                         const std::optional<UploadHook>& hook, const UploadOptions& options = {});

// What one call shares with its part threads.
struct PartContext {
  const ServerClient& client;
  std::string_view secret;
  std::string id;
  uint64_t part_bytes = 0;
  uint64_t size = 0;
  const ChosenFile& file;
  const std::optional<UploadHook>& hook;
  std::shared_ptr<std::atomic<bool>> stop;
  std::atomic<bool> stopped{false};  // a part was cut short by the hook's stop
  std::atomic<uint64_t> sent{0};
  std::atomic<uint64_t>& done;
  const std::function<void(uint64_t)>& progress;
  int fd = -1;  // UploadOptions::fd: parts are read from it instead of opening the path
};

// One part thread's memory: a held part (grown to the largest one it held, never
// zero-filled, since the file's bytes overwrite it at once) and a streamed part's
// bounded hashing buffer.
struct PartBuffer {
  std::unique_ptr<uint8_t[]> held;
  size_t held_size = 0;
  std::vector<uint8_t> hashing;
};

// Sends part n: reads it (whole when at most kMaxHeldPartBytes, into `buffer`, else
// hashed in bounded reads and streamed from the file), PUTs it with ?checksum=<BLAKE3
// hex> (limit 1800 s), through a PartReader when a hook is given; on success adds its
// length to ctx.sent and ctx.done and calls ctx.progress. A failure while the hook's
// stop and the call's stop are both set only marks ctx.stopped.
// Fails: "cannot read <path>" over the system's reason; the request failures of
// ticket_request.h. Thread: a part thread; `buffer` is that thread's own.
Status ticket_put_part(uint64_t n, PartContext& ctx, PartBuffer& buffer);

// POSTs {"checksum": hex} to the upload's finish (limit `limit_s`); the 2xx body must be
// JSON, its content is not used.
// Fails: the request failures of ticket_request.h. Thread: any.
Status ticket_finish_upload(const ServerClient& client, std::string_view id, std::string_view secret,
                            std::string_view hex, uint32_t limit_s = 1800);

// GETs the upload (limit 15 s) and reads its Saving.
// Fails: the request failures of ticket_request.h. Thread: any.
Result<Saving> ticket_upload_status(const ServerClient& client, std::string_view secret, std::string_view id);

}  // namespace tarlume
