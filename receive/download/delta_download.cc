/*
 * Works out how much of a download an older local copy can supply and leaves the answer as a plan
 * beside the part file. Cheap refusals come first (file kind and size, the server's capability),
 * then the manifest is polled until the server has its chunk list, and only then is the local copy
 * hashed and matched. The manifest's size and stamp tie the resume record and the plan to one
 * state of the server's file. Once a list has arrived, giving up on reuse still returns it, except
 * when the listing check fails.
 */
#include "receive/download/delta_download.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <system_error>

#include "base/atomic_file.h"
#include "base/json_fields.h"
#include "base/json_write.h"
#include "base/unique_fd.h"
#include "engine/delta/basis_hash.h"
#include "engine/delta/delta_plan.h"
#include "engine/disk/part_file.h"
#include "engine/disk/resume_state.h"
#include "receive/api/request_error.h"
#include "receive/api/server_version.h"
#include "receive/api/ticket_request.h"
#include "receive/files/ticket_listing.h"

namespace tarlume {
namespace {

constexpr uint64_t kSecondNs = 1'000'000'000;

struct Reading {
  Checking checking;
};

void json_fields(json::Fields& f, Reading& r) {
  f.name("Reading");
  // The object itself must be there, but its counts may be missing: {"checking": {}} reads as 0 of
  // 0.
  f.required("checking", r.checking);
}

// A signed decimal of 64 bits: an optional sign, then digits only.
std::optional<int64_t> read_stamp(const std::string* text) {
  if (text == nullptr || text->empty()) return std::nullopt;
  for (const char c : *text) {
    const auto b = static_cast<uint8_t>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7e)) return std::nullopt;
  }
  std::string_view v(*text);
  bool negative = false;
  if (v.front() == '+' || v.front() == '-') {
    negative = v.front() == '-';
    v.remove_prefix(1);
  }
  if (v.empty()) return std::nullopt;
  // Gathered as a negative number: the most negative stamp has no positive twin.
  int64_t n = 0;
  // "42" gathers as -4, then -42, and is negated at the end; "-42" is returned as gathered.
  for (const char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(n, 10, &n) || __builtin_sub_overflow(n, c - '0', &n)) return std::nullopt;
  }
  if (negative) return n;
  // Reached only without a minus sign: "9223372036854775808" gathers to INT64_MIN, and negating
  // that would overflow. The same digits after a minus are accepted.
  if (n == INT64_MIN) return std::nullopt;
  return -n;
}

// These two statuses mean that there is no manifest to be had, so the caller goes on without a
// delta; other errors end the preparation.
bool nothing_after(const Error& e) {
  const Refused* r = e.find<Refused>();
  return r != nullptr && (r->status() == 404 || r->status() == 405);
}

// Whether the listing's first file carries `stamp` as its "modified": the HTTPS
// download finds a plan by that value only.
bool listed_stamp_is(const ServerClient& client, const Ticket& ticket, int64_t stamp) {
  const Result<Listing> listing = ticket_list_files(client, ticket.s);
  return listing.ok() && !listing->files.empty() && listing->files.front().modified == stamp;
}

uint64_t runs_bytes(std::span<const Reuse> runs) {
  uint64_t n = 0;
  for (const Reuse& r : runs) n += r.len;
  return n;
}

}  // namespace

Result<ManifestReply> ticket_fetch_manifest(const ServerClient& client, const Ticket& ticket) {
  if (ticket.i.empty()) return Error::msg("the ticket names no lane");
  HttpRequest request;
  request.method = "POST";
  request.target = std::string(kTicketApi) + "manifest";
  add_ticket_header(request, ticket.s);
  request.headers.push_back({"Content-Type", "application/json"});
  std::string body;
  json::Writer(body).begin_object().field("lane", ticket.i.front()).end_object();
  request.body = std::move(body);
  request.time_limit_s = kManifestLimitSeconds;
  TL_ASSIGN(HttpReply reply, ticket_send(client, request));

  ManifestReply out;
  if (reply.status == 200) {
    // The stamp is checked before the body because a list without it could not be tied to a resume
    // record or a plan.
    const std::optional<int64_t> stamp = read_stamp(reply.header("x-tarlume-mtime"));
    if (!stamp) return Error::msg("the server did not say when its file was changed");
    if (!reply.body_status.ok()) return describe_request_error(client, reply.body_status.error());
    const auto* bytes = reinterpret_cast<const uint8_t*>(reply.body.data());
    TL_ASSIGN(out.list, chunk_list_decode(std::span<const uint8_t>(bytes, reply.body.size())));
    out.kind = ManifestReply::Kind::Ready;
    out.mtime = *stamp;
    return out;
  }
  if (reply.status == 202) {
    if (!reply.body_status.ok()) return not_understood(client, reply.body_status.error());
    Reading reading;
    if (Status read = json::read(reply.body, reading); !read.ok()) return not_understood(client, read.error());
    out.kind = ManifestReply::Kind::Checking;
    out.checking = reading.checking;
    return out;
  }
  // The kind still stands at its default, Absent.
  if (reply.status == 204) return out;
  TL_TRY(ticket_read_reply(client, reply));
  return out;
}

Result<DeltaPreparation> ticket_plan_download_basis(const ServerClient& client, const Ticket& ticket,
                                                 const std::filesystem::path& basis,
                                                 const std::optional<ChunkList>& cached, StepPacer& pacer,
                                                 const WaitClock& clock, DeltaUse use) {
  const DeltaPreparation nothing;
  struct stat seen {};
  // A first look by path, made to spare the requests. The file may change during the wait for the
  // manifest, so it is examined again once it is open.
  if (::stat(basis.c_str(), &seen) != 0 || !S_ISREG(seen.st_mode) ||
      static_cast<uint64_t>(seen.st_size) < kSmallestDeltaFile) {
    return nothing;
  }
  if (!server_has_capability(client, kCapabilityDelta)) return nothing;
  // Lines are stamped from the caller's clock, not pacer.clock, so that pacing and the patience
  // below run on the same time.
  const auto step = [&](StepKind kind, uint64_t done, uint64_t total) {
    return write_step_line(pacer, kind, done, total, clock.now_ns());
  };
  // At 0 of 0 pacing does not hold the line back, since done is not below total. Only a Compare
  // step can answer false.
  if (!step(StepKind::Server, 0, 0)) return nothing;

  Result<ManifestReply> manifest = ticket_fetch_manifest(client, ticket);
  if (!manifest.ok()) {
    if (nothing_after(manifest.error())) return nothing;
    return std::move(manifest).error();
  }
  if (manifest->kind == ManifestReply::Kind::Checking) {
    uint64_t noted_at = clock.now_ns();
    uint64_t noted_done = manifest->checking.done;
    if (!step(StepKind::Server, noted_done, manifest->checking.total)) return nothing;
    for (;;) {
      // Whole seconds are compared: 29.9 s without progress counts as 29 and polls again, 30 s
      // gives up. Time spent inside the requests counts too.
      if ((clock.now_ns() - noted_at) / kSecondNs >= kManifestPatienceSeconds) return nothing;
      clock.sleep_ns(kSecondNs);
      manifest = ticket_fetch_manifest(client, ticket);
      if (!manifest.ok()) {
        if (nothing_after(manifest.error())) return nothing;
        return std::move(manifest).error();
      }
      if (manifest->kind != ManifestReply::Kind::Checking) break;
      // A different done restarts the patience; a change of total alone does not.
      if (manifest->checking.done != noted_done) {
        noted_at = clock.now_ns();
        noted_done = manifest->checking.done;
      }
      if (!step(StepKind::Server, noted_done, manifest->checking.total)) return nothing;
    }
  }
  if (manifest->kind != ManifestReply::Kind::Ready) return nothing;
  ChunkList server = std::move(manifest->list);
  const int64_t stamp = manifest->mtime;
  DeltaPreparation out;
  // Copied rather than moved, because the matching below still needs the server's list. From here
  // on, most ways of giving up return this list with reused at 0.
  out.list = server;
  if (server.size < kSmallestDeltaFile) return out;

  TL_ASSIGN(const std::filesystem::path part, part_path_for(basis));
  if (use == DeltaUse::HttpsOnly && !listed_stamp_is(client, ticket, stamp)) {
    seed_file_remove(part);
    return DeltaPreparation{};
  }
  // An interrupted download keeps the plan it started with: its record may already
  // claim runs that plan copied.
  const std::optional<ResumeState> record = resume_state_load(part, resume_path_for(part), server.size, stamp);
  if (record && !record->ranges.empty()) {
    // The count covers all runs of the old plan, including those the record already claims. If the
    // plan cannot be read, reused stays 0 and still no new plan is made.
    if (const std::optional<Plan> plan = plan_read(part, server.size, stamp)) out.reused = runs_bytes(plan->runs);
    return out;
  }

  const UniqueFd fd(::open(basis.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return out;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error::last_os().context("cannot read " + path_text(basis));
  // Size and stamp come from the open descriptor, so they belong to the very file that is hashed,
  // even if the path has since been given another one.
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (!S_ISREG(st.st_mode) || size == 0) return out;

  ChunkList local;
  // Lists can be matched only when cut to the same chunk size. Nothing here compares a stamp, so
  // the caller must pass a list of the basis as it is now.
  if (cached && cached->chunk == server.chunk && cached->size == size) {
    // Reported as finished, which passes both the slow-disk rule and the pacing, so the reader of
    // the lines still sees the compare end.
    if (!step(StepKind::Compare, size, size)) return out;
    local = *cached;
  } else {
    // Hands the answer of each step back to the hashing, which is how the slow-disk rule reaches a
    // compare under way.
    const ChunkProgress progress{size, [&](uint32_t, uint64_t done, uint64_t total) {
                                   return step(StepKind::Compare, done, total);
                                 }};
    Result<ChunkList> hashed = basis_chunks_hash(fd.get(), server.chunk, progress);
    // Failing to hash costs only the reuse; the download can still fetch everything.
    if (!hashed.ok()) return out;
    local = std::move(hashed).value();
  }

  std::vector<Reuse> runs = chunk_table_build(server.entries, local.entries);
  if (runs.empty()) return out;
  const uint64_t reused = runs_bytes(runs);

  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(basis, ec);
  // An absolute path keeps the plan independent of the working directory; if none can be made, the
  // path is used as given.
  if (ec) absolute = basis;
  // This stamp was read before the hashing, so a write made meanwhile is not recorded as the state
  // that was hashed.
  TL_ASSIGN(const uint64_t changed, basis_mtime_required(mtime_to_stamp(Result<struct timespec>(st.st_mtim))));

  Plan plan;
  // Size and mtime describe the server's file and are what plan_read is asked with above; the
  // basis fields describe the local copy.
  plan.size = server.size;
  plan.mtime = stamp;
  plan.basis = absolute.native();
  plan.basis_size = size;
  plan.basis_changed = changed;
  plan.runs = std::move(runs);
  TL_ASSIGN(const std::string text, plan_encode(plan));
  TL_TRY(error_cannot_write_beside(save_file(seed_path_for(part), text), part));
  // Set only after the plan is saved, so the reported reuse always has a plan behind it.
  out.reused = reused;
  return out;
}

}  // namespace tarlume
