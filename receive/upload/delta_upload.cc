/*
 * Prepares an upload so that chunks the server already holds can be reused. ticket_seed_upload
 * first rules out unsuitable files and servers, then takes a chunk list from the cache or hashes
 * the file, and posts it through ticket_post_chunks. After that it polls the same address with
 * empty bodies until an answer carries the reused count or the wait is given up. The StepPacer
 * runs through both phases: a step line that answers false ends the hashing or the polling.
 */
#include "receive/upload/delta_upload.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "base/json_write.h"
#include "base/thread.h"
#include "base/unique_fd.h"
#include "engine/delta/basis_hash.h"
#include "proto/hex.h"
#include "receive/api/server_version.h"
#include "receive/api/ticket_request.h"

namespace tarlume {
namespace {

constexpr uint32_t kSeedLimitS = 3600;
constexpr uint64_t kSeedPauseNs = 500'000'000;

Error cannot_read(const std::filesystem::path& path, Error cause) {
  return std::move(cause).context("cannot read " + path.string());
}

// Lets the server start reading its copy while the local file is hashed; what it
// answers does not matter here.
void ask_manifest(const ServerClient& client, const Ticket& ticket) { (void)ticket_fetch_manifest(client, ticket); }

// The list of the whole file at chunk size c, with its BLAKE3, the manifest asked
// meanwhile.
Result<FileChunks> hash_beside_manifest(const ServerClient& client, const Ticket& ticket,
                                        const std::filesystem::path& path, uint32_t c, uint64_t size,
                                        StepPacer& pacer) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return cannot_read(path, Error::last_os());
  std::optional<Thread<void>> manifest;
  if (!ticket.i.empty()) {
    // Without the thread the manifest is merely not asked; the preparation goes on.
    Result<Thread<void>> t = spawn_thread("tl-seed-mfst", [&client, &ticket] { ask_manifest(client, ticket); });
    if (t.ok()) manifest.emplace(std::move(t).value());
  }
  ChunkProgress progress;
  progress.total = size;
  // A false step line goes back to file_chunks_hash as the order to stop; its failure then leaves
  // through chunks.
  progress.report = [&pacer, size](uint32_t, uint64_t done, uint64_t) {
    return write_step_line(pacer, StepKind::Compare, done, size);
  };
  ChunkHashOptions chunking;
  chunking.with_file_hash = true;
  Result<FileChunks> chunks = file_chunks_hash(fd.get(), c, progress, chunking);
  // The manifest thread uses client and ticket by reference, so it is joined before the return, on
  // the failing path too.
  if (manifest) (void)manifest->join();
  return chunks;
}

// Built once per preparation and used for each of its posts. Lane 3 and time 1700000000 give
// seed?lane=3&mtime=1700000000&progress=1 after the prefix. front() needs at least one lane, which
// the caller checks first.
std::string seed_target(const Ticket& ticket, int64_t mtime_s) {
  return std::string(kTicketApi) + "seed?lane=" + std::to_string(ticket.i.front()) +
         "&mtime=" + std::to_string(mtime_s) + "&progress=1";
}

}  // namespace

void json_fields(json::Fields& f, Answer& a) {
  f.name("Answer");
  f.optional("reused", a.reused);
  f.defaulted("checking", a.checking);
  f.defaulted("step", a.step);
}

Result<Answer> ticket_post_chunks(const ServerClient& client, std::string_view seed_target, const Ticket& ticket,
                                  std::vector<uint8_t> body) {
  HttpRequest request;
  request.method = "POST";
  request.target = std::string(seed_target);
  request.headers.push_back({"Content-Type", "application/octet-stream"});
  add_ticket_header(request, ticket.s);
  request.body = std::string(body.begin(), body.end());
  request.time_limit_s = kSeedLimitS;
  TL_ASSIGN(const HttpReply reply, ticket_send(client, request));
  Answer answer;
  TL_TRY(ticket_read_record(client, reply, answer));
  return answer;
}

Result<DeltaPreparation> ticket_seed_upload(const ServerClient& client, const Ticket& ticket,
                                            const std::filesystem::path& path,
                                            const std::optional<ChunkList>& cached, StepPacer& pacer,
                                            const SeedOptions& options) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return cannot_read(path, Error::last_os());
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  // The local checks come first, so a folder or a short file is turned away without consulting the
  // server.
  if (!S_ISREG(st.st_mode) || size < kSmallestDeltaFile) return DeltaPreparation{};
  const int64_t mtime_s = st.st_mtim.tv_sec;
  if (!server_has_capability(client, kCapabilityDelta)) return DeltaPreparation{};

  const uint32_t c = chunk_size_for_file(size);
  DeltaPreparation prep;
  // A list cut at another chunk size or for another file size does not fit this file, which is
  // then hashed afresh.
  if (cached && cached->chunk == c && cached->size == size) {
    if (!write_step_line(pacer, StepKind::Compare, size, size)) return DeltaPreparation{};
    prep.list = *cached;
    prep.list_cached = true;
  } else {
    TL_ASSIGN(FileChunks chunks, hash_beside_manifest(client, ticket, path, c, size, pacer));
    prep.list = std::move(chunks.list);
    if (chunks.file_hash) prep.known = KnownFileHash{size, mtime_s, hex_encode(*chunks.file_hash)};
  }
  // A false step line here drops the list as well; inside the loop below it returns prep with the
  // list kept.
  if (!write_step_line(pacer, StepKind::Server, 0, 0)) return DeltaPreparation{};
  if (ticket.i.empty()) return Error::msg("the ticket names no lane");

  const std::string target = seed_target(ticket, mtime_s);
  std::vector<uint8_t> body = chunk_list_encode(*prep.list);
  std::optional<uint64_t> noted_done;
  uint64_t noted_at = 0;
  for (;;) {
    // Moving the body out makes the first post carry the list; later rounds send an empty one,
    // which only asks how far the server is.
    Result<Answer> answer = ticket_post_chunks(client, target, ticket, std::move(body));
    if (!answer.ok()) {
      const Refused* refused = answer.error().find<Refused>();
      // With either status the list is still returned, with reused left at its default; other
      // failures end the preparation.
      if (refused != nullptr && (refused->status() == 404 || refused->status() == 405)) return prep;
      return std::move(answer).error();
    }
    if (answer->reused) {
      prep.reused = *answer->reused;
      return prep;
    }
    const StepKind kind = answer->step == "copy" ? StepKind::Reuse : StepKind::Server;
    if (!write_step_line(pacer, kind, answer->checking.done, answer->checking.total)) return prep;
    // A server that stops making progress must not hold the upload back for good.
    const uint64_t now = options.clock.now_ns();
    // The first answer starts the patience clock, and a different done restarts it, even a lower
    // one. If done last changed at 10 s and is the same at 40 s, the wait ends.
    if (!noted_done || *noted_done != answer->checking.done) {
      noted_done = answer->checking.done;
      noted_at = now;
    } else if (now - noted_at >= kSeedPatienceNs) {
      return prep;
    }
    options.clock.sleep_ns(kSeedPauseNs);
    // A moved-from vector has no promised content, so it is emptied before the next post.
    body.clear();
  }
}

}  // namespace tarlume
