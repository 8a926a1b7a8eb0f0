// Keeps the window application's one shared state: the fixed fields set at start-up,
// and behind one lock the job table, the offers, the settings and what commands and
// threads share; with the scheduler that starts queued jobs under the parallel limit
// and the small changes every part of the application makes to a job.
//
// Lock order: the AppState lock may be held while a RunHandle's locks are taken, never
// the other way round. The lock is held only to find and change records and to save
// the file they live in; it is released before a job's thread starts, before a server
// is asked anything and before the snapshot is built. No exception leaves a scope that
// holds it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/thread.h"
#include "desktop/jobs/job_record.h"
#include "desktop/jobs/link_offer.h"
#include "desktop/store/checksums.h"
#include "desktop/store/settings.h"
#include "receive/api/server_version.h"
#include "tls/cert_files.h"
#include "version/server_client.h"

namespace tarlume {

// What the version check made of one server, kept for the rest of the run.
struct VersionVerdict {
  enum class Kind : uint8_t {
    Silent,       // nothing to object to or announce; also every failed check
    ServerNewer,  // the server runs a later release than this client
    Refusal,      // this client must not copy with this server
  };
  Kind kind = Kind::Silent;
  // ServerNewer: the server's version text as sent; Refusal: the whole user sentence;
  // Silent: empty.
  std::string text;
  bool operator==(const VersionVerdict&) const = default;
};

struct AppState;

// What offer_from_link made of a ticket link: the offer and whether it starts at once,
// or the sentence why the link cannot be used; neither when the link was already being
// handled.
struct OfferMade {
  uint64_t id = 0;
  bool start = false;  // it continues a job that waits for a new link
};
struct OfferFromLink {
  std::optional<OfferMade> made;
  std::optional<std::string> refusal;
};

// What spawn_job hands a job's runner thread for one run; the thread owns it and lets
// it go when the run's body returns.
struct JobStart {
  std::shared_ptr<AppState> state;
  std::shared_ptr<RunHandle> run;  // made for this run by mark_job_running
  uint64_t id = 0;
  std::string ticket_text;     // the job's ticketText at start
  std::string transport;       // "auto", "udp", "tcp" or "https"
  uint64_t max_rate_bps = 0;   // 0: no limit
  uint8_t lanes = 0;           // 0: the worker chooses
  Job job;                     // the job as it was at start
  bool upload = false;         // a folder upload: a folder ticket, no receive page
  bool single_send_check = false;  // one file sent, no receive page: ask the server first
  bool continuing = false;     // handed on to the worker
  bool hold = false;           // a set download that keeps clashing files aside
};

// The steps that later parts of the application fill in, and the one seam of the
// runner's thread. An empty member does what its comment says.
struct JobHooks {
  // One run of a started job, on its runner thread. Empty: run_job (job_runner.h).
  std::function<void(JobStart&)> run_job;
  // Starts the outcome notice of a ticket to its server: the ticket text, the outcome
  // word, the byte count. Empty: ticket_post_outcome (tests set their own).
  std::function<void(const std::string&, std::string_view, uint64_t)> post_outcome;
  // Starts the runner thread with `body`. Empty: spawn_thread named "tarlume-job".
  std::function<Result<Thread<void>>(std::function<void()> body)> spawn_runner;

  // The thread bodies of the server-copy check of a download onto an existing file
  // (check_server_copy in "compare" mode, fetch_server_copy_info in "ask" mode): the
  // state, the offer id, its ticket text and the compared path (local/fileName). Each
  // runs on a released thread of its own. install_server_copy_hooks (server_copy.h)
  // makes the real checks these; empty: no thread starts and the offer keeps its
  // compare word.
  std::function<void(std::shared_ptr<AppState>, uint64_t, std::string, std::filesystem::path)> check_server_copy;
  std::function<void(std::shared_ptr<AppState>, uint64_t, std::string, std::filesystem::path)>
      fetch_server_copy_info;
  // The receive-ticket request of a send to a receive page (request_receive_ticket), on
  // a released thread of its own: the state, copies of the offer and of its page, and
  // the upload token. install_link_hooks (desktop/link/link_hooks.h) fills this and
  // offer_from_link. Empty: nothing is asked and the page stays at "starting".
  std::function<void(std::shared_ptr<AppState>, LinkOffer, Receive, std::string)> request_receive_ticket;
  // Makes the offer of a ticket link (offer_from_link). Empty: no offer is made.
  std::function<OfferFromLink(AppState&, std::string_view link)> offer_from_link;
  // Asks a server's version before a job goes on (check_server_version): the state and
  // the server's origin; a refusal sentence when the server is too old, else none (also
  // when the check fails). Empty: every server may go on.
  std::function<std::optional<std::string>(AppState&, const std::string& origin)> check_server_version;
  // Makes the HTTPS client of a server origin (make_server_client). Empty: the origin
  // cannot be asked anything, as a failed client would.
  std::function<Result<ServerClient>(AppState&, const std::string& origin)> make_server_client;
  // Removes what an unfinished run of a cancelled job left on disk (clean_partial_files),
  // under the lock. Empty: everything stays.
  std::function<void(Job&)> clean_partial_files;
  // Prepares a folder upload (upload_job): the state, the id and the ticket text; the
  // paths the worker leaves out, or none when it settled the job itself. Empty: the
  // worker gets the folder with nothing left out.
  std::function<std::optional<std::vector<std::string>>(AppState&, uint64_t, const std::string&)> upload_job;
  // The question to the server about a folder upload's clashing names
  // (ask_server_clashes), on a released thread of its own. Empty: nothing is asked.
  std::function<void(std::shared_ptr<AppState>, uint64_t)> ask_server_clashes;
  // Hands a job still running with files put aside to the clash question
  // (ask_about_clashes) at the end of its run. Empty: nothing happens.
  std::function<void(AppState&, uint64_t)> ask_about_clashes;
  // Recounts an upload's file list from its items with nothing left out
  // (relist_job_files), under the lock. Empty: the list stays as it is.
  std::function<void(Job&)> relist_job_files;
};

struct AppState {
  // Fixed at start-up, before the state is shared; read without the lock.
  std::filesystem::path exe_path;              // started with --transfer-worker
  std::filesystem::path default_download_dir;  // the system's download folder
  std::optional<std::filesystem::path> config_dir;  // none: nothing is saved
  std::weak_ptr<AppState> self_ref;            // this state's own shared allocation
  std::shared_ptr<ChecksumCache> checksums;    // remembered checksums; none: each run's own
  WaitClock clock = WaitClock::system();       // every time read and sleep of the window's side
  // Builds the snapshot of the state and hands it to the page (the snapshot lives in
  // the layer above, so the callback builds it). Called without the lock held.
  std::function<void(AppState&)> publisher;
  JobHooks hooks;

  // The one lock of everything below.
  std::mutex lock;
  std::vector<Job> jobs;            // in the order they were added
  std::vector<LinkOffer> offers;    // links and sends being prepared
  Settings settings;
  std::vector<CertificateSummary> trusted;  // of trusted-certificates.pem
  std::optional<std::string> notice;        // the window's notice line
  std::optional<std::string> update;        // the window's update line
  // What was opened in this run, by kind: a receive code may be any text, so it must
  // never keep a ticket with the same canonical text from making its offer.
  std::set<std::string> opening;        // canonical ticket texts
  std::set<std::string> opening_codes;  // receive-page codes
  // By server origin, exactly as the checks were asked; only grows, never refreshed.
  std::map<std::string, VersionVerdict, std::less<>> server_versions;
  uint64_t next_id = 1;     // offers and jobs draw from this one counter
  uint64_t view_serial = 0;  // the last snapshot's number: views are numbered as copied
};

// A state whose self_ref names its own allocation, as publish_jobs needs to hand it to
// runner threads; the start-up fills the fixed fields before it shares it.
// Fails: never. Thread: the start-up's.
inline std::shared_ptr<AppState> make_app_state() {
  auto state = std::make_shared<AppState>();
  state->self_ref = state;
  return state;
}

// The folder downloads go to: the setting when set, else the system's download folder.
// Fails: never. Thread: any, holding the lock (the settings are behind it).
inline std::filesystem::path resolve_download_dir(const AppState& state, const Settings& settings) {
  return settings.download_dir ? *settings.download_dir : state.default_download_dir;
}

}  // namespace tarlume
