#include "desktop/worker/worker_main.h"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>

#include "base/clock.h"
#include "base/path_text.h"
#include "base/stderr_write.h"
#include "desktop/worker/chunk_cache.h"
#include "desktop/worker/worker_trust.h"
#include "engine/report/worker_words.h"
#include "receive/api/server_version.h"
#include "receive/api/ticket_request.h"
#include "receive/download/delta_download.h"
#include "receive/files/safe_name.h"
#include "receive/files/ticket_server_file.h"
#include "receive/route/ticket_route.h"
#include "receive/route/ticket_session.h"
#include "receive/upload/delta_upload.h"
#include "version/client_identity.h"

namespace tarlume {
namespace {

namespace fs = std::filesystem;

// The preparation as the route and the chunk-list cache need it afterwards.
struct Prepared {
  std::optional<KnownFileHash> known;
  std::optional<ChunkList> keep;  // the list for the cache, when one is to be kept
  uint64_t reused = 0;
  fs::path path;                     // the file the list describes
  std::optional<FileStamp> stamp;    // of an upload, taken before the transfer
};

void note(const std::string& text) { (void)stderr_write(std::string(kNoteLinePrefix) + text + "\n"); }

std::optional<ServerClient> client_for(const Ticket& ticket) {
  Result<ServerClient> client = ServerClient::make(ticket.origin(), user_agent_text());
  if (!client.ok()) return std::nullopt;
  return std::move(client).value();
}

Prepared prepare_delta(const Ticket& ticket, const WorkerJob& job, const WorkerParts& parts) {
  Prepared out;
  if (ticket.v >= 2 && (ticket.d == "download" || ticket.d == "upload")) return out;
  const std::optional<ServerClient> client = client_for(ticket);
  if (!client) return out;
  StepPacer pacer;
  pacer.link_rate = static_cast<double>(job.carried_bps) / 8;
  const bool download = ticket.d == "download";
  if (download) {
    // Where the download will put the file, on whichever route it goes.
    out.path = job.to ? *job.to : job.local / ticket_file_label(ticket.n);
  } else {
    out.path = job.local;
    out.stamp = read_modified_ns(out.path);
  }
  std::optional<ChunkList> cached;
  if (job.lists) {
    if (const std::optional<FileStamp> now = read_modified_ns(out.path)) cached = load_chunk_list(*job.lists, out.path, *now);
  }

  Result<DeltaPreparation> found = DeltaPreparation{};
  if (download) {
    // A job that goes over HTTPS alone can use a plan only when the listing names the
    // stamp the plan is made for.
    const DeltaUse use = job.transport == "https" ? DeltaUse::HttpsOnly : DeltaUse::AnyRoute;
    found = parts.plan_download(*client, ticket, out.path, cached, pacer, use);
  } else {
    pacer.last_step = StepPacer::Last{StepKind::Server, pacer.clock.now_ns()};
    (void)stderr_write(step_line_text(StepKind::Server, 0, 0));
    const Result<bool> held = parts.server_has_file(*client, ticket, out.stamp ? out.stamp->size : 0);
    if (held.ok() && *held) found = parts.seed_upload(*client, ticket, out.path, cached, pacer);
  }
  if (pacer.last_step) (void)stderr_write(std::string(kStepLinePrefix) + std::string(kNoStepWord) + "\n");

  if (pacer.too_slow) {
    note("this disk reads slower than the connection carries; sending it all");
    return out;
  }
  if (!found.ok()) {
    note("could not reuse the copy already there (" + line_safe_text(found.error().text()) + "); sending it all");
    return out;
  }
  DeltaPreparation& used = *found;
  if (used.reused > 0) (void)stderr_write(std::string(kReusedLinePrefix) + std::to_string(used.reused) + "\n");
  out.known = std::move(used.known);
  out.reused = used.reused;
  // A list the preparation took from the cache is there already; any other is kept,
  // also when a cached list of another chunk size was passed over.
  if (!used.list_cached) out.keep = std::move(used.list);
  return out;
}

// What the job names on this machine, looked at before anything is contacted: the
// arrival folder of a download or the one file sent (a full path), `to` when given,
// and the chosen items of a set sent.
Status check_local(const Ticket& ticket, const WorkerJob& job) {
  const bool set_sent = ticket.v >= 2 && ticket.d == "upload";
  if (set_sent) {
    if (job.items.empty()) return Error::msg("nothing was chosen to send");
    return {};
  }
  const auto full_path = [](const fs::path& path) -> Status {
    if (path.empty()) return Error::msg("the job names no folder or file on this computer");
    if (!path.is_absolute()) return Error::msg(path_text(path) + " is not a full path (one that starts at /)");
    return {};
  };
  TL_TRY(full_path(job.local));
  if (job.to) TL_TRY(full_path(*job.to));
  if (ticket.d == "download") return {};
  // The one file sent: its own sentences, before the server is asked about it.
  TL_TRY(FileSource::open(job.local, std::nullopt));
  return {};
}

bool has_word(const std::vector<std::string>& words, std::string_view word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

Outcome fast_route_with_check(const Ticket& ticket, const WorkerJob& job, const Prepared& prepared,
                              const WorkerParts& parts) {
  Outcome o = parts.fast_route(ticket, job, prepared.known);
  o.reused_bytes = prepared.reused;
  if (o.ok || !o.no_answer) return o;
  const std::optional<ServerClient> client = client_for(ticket);
  if (!client) return o;
  TicketCheck standing = parts.still_open(*client, ticket.s);
  if (standing == TicketCheck::Refused) {
    // The server answered, and refused this ticket: that, not the silence, is the news.
    HttpReply refused;
    refused.status = 401;
    o.error = ticket_reply_error(*client, refused).text();
    o.no_answer = false;
    return o;
  }
  if (standing == TicketCheck::Open) {
    if (job.transport == "auto" && has_word(parts.capabilities(*client), "ticket-https")) {
      note("carrying on over HTTPS");
      return parts.https_route(ticket, job, prepared.known, prepared.reused);
    }
    standing = TicketCheck::Unclear;
  }
  if (standing == TicketCheck::Unclear) {
    o.error = std::string(kNoReachPortPhrase) + ": " + o.error.value_or("");
    o.no_answer = false;
  }
  if (standing == TicketCheck::Silent) {
    o.error = std::string(kServerSilentText) + ": " + o.error.value_or("");
    o.no_answer = false;
  }
  return o;
}

Outcome choose_route(const Ticket& ticket, const WorkerJob& job, const Prepared& prepared, const WorkerParts& parts) {
  if (job.transport == "https") return parts.https_route(ticket, job, prepared.known, prepared.reused);
  if (job.transport == "auto") {
    if (const std::optional<ServerClient> client = client_for(ticket)) {
      const std::vector<std::string> words = parts.capabilities(*client);
      if (ticket_route_capable(words, ticket.d)) {
        if (std::optional<Outcome> o = parts.ticket_route(*client, ticket, job, prepared.known, prepared.reused)) {
          return std::move(*o);
        }
      }
    }
  }
  return fast_route_with_check(ticket, job, prepared, parts);
}

void keep_chunk_list(const WorkerJob& job, const Prepared& prepared, const Outcome& o) {
  if (!job.lists || !prepared.keep) return;
  std::optional<FileStamp> stamp = prepared.stamp;
  // After a verified download the file is the new content, which the list describes.
  if (!stamp && o.verified == true) stamp = read_modified_ns(prepared.path);
  if (stamp) save_chunk_list(*job.lists, prepared.path, *stamp, *prepared.keep);
}

}  // namespace

WorkerParts WorkerParts::real() {
  WorkerParts p;
  p.server_has_file = [](const ServerClient& client, const Ticket& ticket, uint64_t size) -> Result<bool> {
    TL_ASSIGN(const std::optional<RemoteFile> copy, ticket_server_file(client, ticket, size, false));
    return copy.has_value();
  };
  p.seed_upload = [](const ServerClient& client, const Ticket& ticket, const fs::path& path,
                     const std::optional<ChunkList>& cached, StepPacer& pacer) -> Result<DeltaPreparation> {
    return ticket_seed_upload(client, ticket, path, cached, pacer);
  };
  p.plan_download = [](const ServerClient& client, const Ticket& ticket, const fs::path& basis,
                       const std::optional<ChunkList>& cached, StepPacer& pacer,
                       DeltaUse use) -> Result<DeltaPreparation> {
    return ticket_plan_download_basis(client, ticket, basis, cached, pacer, WaitClock::system(), use);
  };
  p.fast_route = [](const Ticket& t, const WorkerJob& j, const std::optional<KnownFileHash>& known) {
    return run_ticket_session(t, j, known);
  };
  p.https_route = run_https_route;
  p.ticket_route = [](const ServerClient& client, const Ticket& t, const WorkerJob& j,
                      const std::optional<KnownFileHash>& known, uint64_t reused) -> std::optional<Outcome> {
    return run_ticket_route(client, t, j, RouteMode::Auto, known, reused);
  };
  p.still_open = ticket_still_open;
  p.capabilities = [](const ServerClient& client) { return fetch_server_version(client).capabilities; };
  return p;
}

Outcome run_worker_job(const WorkerJob& job, const WorkerParts& parts) {
  Result<Ticket> ticket = Ticket::parse(job.ticket);
  if (!ticket.ok()) return failure_outcome(ticket.error().text());
  if (Status local = check_local(*ticket, job); !local.ok()) return failure_outcome(local.error().text());
  const Prepared prepared = prepare_delta(*ticket, job, parts);
  Outcome o = choose_route(*ticket, job, prepared, parts);
  keep_chunk_list(job, prepared, o);
  return o;
}

int transfer_worker_main(const WorkerParts& parts) {
  Result<WorkerJob> job = WorkerJob::read_standard_input();
  if (!job.ok()) return failure_outcome(job.error().text()).write();
  // Before the preparation and the route make their clients.
  install_handed_trust();
  return run_worker_job(*job, parts).write();
}

void end_with_parent(pid_t parent) {
  (void)::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The parent may have gone before the signal was armed: then no signal comes.
  if (::getppid() != parent || parent == 1) ::_exit(1);
}

}  // namespace tarlume
