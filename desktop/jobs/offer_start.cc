/*
 * Starts an offer: decides under the lock whether it needs a check of the local file, a wait, a
 * ticket from a receive page or a job, and does the slow part after the lock is released.
 * offer_to_job reads the disk first, then takes the lock once to remove the offer, remember its
 * host and store the job, so a refusal leaves the offer in the list. Whatever was read without the
 * lock is tested again under it, since another command may have changed or removed the offer. Work
 * for the hooks goes to released threads that own copies of their data and share ownership of the
 * application state.
 */
#include "desktop/jobs/offer_start.h"

#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/path_text.h"
#include "base/thread.h"
#include "base/unicode_case.h"
#include "desktop/jobs/job_scheduler.h"
#include "desktop/jobs/offer_items.h"
#include "engine/tree/tree_list.h"

namespace tarlume {
namespace fs = std::filesystem;
namespace {

// The files of a folder upload its job keeps by name; all are counted.
constexpr size_t kJobFilesKept = 500;

// What offer_to_job finds on disk before it takes the lock.
struct Prepared {
  // The folder to save into for a download, the file itself for a single-file upload, and the
  // parent of the first chosen path for a folder upload.
  fs::path local;
  uint64_t size = 0;  // the ticket's size as the job takes it
  std::vector<PlannedFile> files;
  uint64_t file_count = 0;
  uint64_t lead_bytes = 0;
};

std::optional<std::string> prepare_one_file(const LinkOffer& offer, Prepared& out) {
  if (!offer.local) return std::string("Choose a file to send first.");
  out.local = *offer.local;
  if (offer.ticket.direction == "download") {
    std::error_code ec;
    // A folder that is already there is no error, so this also serves a repeated download into the
    // same place.
    fs::create_directories(out.local, ec);
    if (ec) return "Tarlume cannot use the folder " + path_text(out.local) + ": " + ec.message();
    return std::nullopt;
  }
  struct stat st {};
  // stat follows links, so a link to a regular file passes, while folders, pipes and devices are
  // refused.
  if (::stat(out.local.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return path_text(out.local) + " is not a file Tarlume can send.";
  }
  // Only a ticket that gave no size takes the file's own; a size the ticket names is kept.
  if (out.size == 0) out.size = static_cast<uint64_t>(st.st_size);
  return std::nullopt;
}

// Lists the disk anew instead of using the offer's stored sizes, because the chosen files may have
// changed since they were measured.
std::optional<std::string> prepare_folder_upload(const LinkOffer& offer, Prepared& out) {
  if (offer.items.empty()) return std::string("Choose files or folders to send first.");
  std::vector<fs::path> paths;
  paths.reserve(offer.items.size());
  for (const OfferItem& item : offer.items) paths.push_back(item.path);
  Result<TreeListing> listing = tree_list_paths(paths, TreeSkipSet{});
  if (!listing) return std::string(kCannotReadChosen) + ": " + listing.error().text();
  uint64_t file_bytes = 0;
  out.files.reserve(std::min(listing->files.size(), kJobFilesKept));
  for (auto& [rel, size] : listing->files) {
    file_bytes += size;
    // With 1200 files listed, 500 names are kept, but `file_bytes` and `file_count` still cover
    // all 1200.
    if (out.files.size() < kJobFilesKept) out.files.push_back(PlannedFile{std::move(rel), size});
  }
  out.file_count = listing->files.size();
  out.size = listing->payload;
  // The payload's bytes that are not file content: a payload of 1060 with files of 1000 bytes
  // leaves 60. The subtraction is unsigned and relies on the payload being at least the sum of the
  // files.
  out.lead_bytes = listing->payload - file_bytes;
  const PathTail tail = path_tail(paths.front().native());
  out.local = tail.parent ? fs::path(std::string(*tail.parent)) : fs::path();
  return std::nullopt;
}

// The new job's fields from the offer (the table's "new job" column, before the start).
Job job_from_offer(const LinkOffer& offer, Prepared& prepared, uint64_t now_secs) {
  // Moves the path and file list out of `prepared`, so it can serve for one job only. The id and
  // state are left to offer_to_job, which sets them under the lock.
  Job job;
  TicketView view = offer.ticket;
  view.size = prepared.size;
  job.set_ticket(std::move(view));
  job.ticket_text = offer.ticket_text;
  job.local = std::move(prepared.local);
  job.items.reserve(offer.items.size());
  for (const OfferItem& item : offer.items) job.items.push_back(item.path);
  job.files = std::move(prepared.files);
  job.file_count = prepared.file_count;
  job.lead_bytes = prepared.lead_bytes;
  if (offer.receive) {
    job.driven.receive = offer.receive;
    // The logos are large data texts the page already has; the job never shows them.
    job.driven.receive->send.branding.logo.clear();
    job.driven.receive->send.branding.logo_dark.clear();
  }
  if (offer.again) {
    // The address goes into one of two fields, never both, by the form of its path.
    if (is_fallback_page(*offer.again)) {
      job.fallback_page = offer.again;
    } else {
      job.again = offer.again;
    }
  }
  if (offer.replace_existing) job.replace.push_back(offer.ticket.file_name);
  job.started_at = now_secs;
  return job;
}

// What a continued job keeps of itself when rebuilt in place.
void keep_from_continued(Job& job, Job& old, bool had_again) {
  // Keeping the id lets whatever refers to the job by id still find it. Several fields are moved
  // out of `old`, so the caller must overwrite it before the lock is released.
  job.id = old.id;
  job.replace = std::move(old.replace);
  job.keep = std::move(old.keep);
  job.lanes = old.lanes;
  job.driven.carried_bps = old.driven.carried_bps;
  // A folder upload is planned again from the start; one file goes on where it was.
  if (!job.ticket.folder) job.driven.done = old.driven.done;
  // Both page fields are carried over together, and only when the offer brought no page; otherwise
  // job_from_offer has already filled one, and the newer link's page wins.
  if (!had_again) {
    job.again = std::move(old.again);
    job.fallback_page = std::move(old.fallback_page);
  }
}

// Nobody here waits for the thread, so `body` must own everything it uses; a reference to a
// caller's local would dangle.
template <class Body>
void start_released(std::string_view name, Body&& body) {
  // A thread that cannot start leaves the offer as its waiting word says; the user can
  // press Start again.
  Result<Thread<void>> thread = spawn_thread(name, std::forward<Body>(body));
  if (thread) release_thread(std::move(thread).value());
}

// A server-copy check to start once the lock is released.
struct CopyCheck {
  // Copies instead of a pointer to the offer, which may be dismissed before the thread gets to
  // run.
  uint64_t id = 0;
  std::string ticket_text;
  fs::path compared;
};

// The choice is made under the lock and carried out after it, because the steps that follow take
// the lock themselves.
enum class Way : uint8_t { Check, Wait, Job, Receive };

}  // namespace

// Looks at the start of the path only: "host/r/abc" has the path "r/abc" and matches,
// "host/x/r/abc" does not, and an address without a "/" after its host never does.
bool is_fallback_page(std::string_view address) {
  const size_t scheme = address.find("://");
  const std::string_view rest = scheme == std::string_view::npos ? address : address.substr(scheme + 3);
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view path = rest.substr(slash + 1);
  return path.starts_with("r/") || path.starts_with("send/");
}

// `offer` is a copy by value, so it stays usable after its entry is erased from the list below.
std::optional<std::string> offer_to_job(AppState& state, LinkOffer offer) {
  Prepared prepared;
  prepared.size = offer.ticket.size;
  const std::optional<std::string> refused =
      offer.ticket.folder ? prepare_folder_upload(offer, prepared) : prepare_one_file(offer, prepared);
  if (refused) return refused;

  Job job = job_from_offer(offer, prepared, state.clock.unix_secs());
  std::shared_ptr<RunHandle> run;
  uint64_t id = 0;
  uint64_t rate_bps = 0;
  {
    const std::lock_guard lock(state.lock);
    // When two starts of one offer overlap, the second to get the lock ends here, as the first has
    // erased the entry, and no second job is made.
    if (find_offer(state, offer.id) == nullptr) return std::string(kOfferGoneSentence);
    // Null also when the continued job has since been removed; the offer then becomes a new job
    // with an id of its own.
    Job* old = offer.continues ? find_job(state, *offer.continues) : nullptr;
    // Retry may have started that job meanwhile: a second runner would write the same
    // part file.
    if (old != nullptr && (old->driven.state == JobState::Running || old->run)) {
      return std::string(kAlreadyRunningSentence);
    }
    std::erase_if(state.offers, [&](const LinkOffer& o) { return o.id == offer.id; });

    std::vector<std::string>& hosts = state.settings.known_hosts;
    bool known = false;
    // Hosts are compared without regard to ASCII case and stored in lower case, so "Example" and
    // "example" make one entry.
    for (const std::string& h : hosts) known = known || equals_ascii_nocase(h, offer.ticket.host);
    if (!known) hosts.push_back(ascii_lower(offer.ticket.host));
    save_settings(state.config_dir, state.settings);

    // An identical file has nothing to transfer, so it does not wait for a turn.
    const bool now = offer.identical || !must_queue(state, false);
    if (old != nullptr) {
      keep_from_continued(job, *old, offer.again.has_value());
    } else {
      job.id = state.next_id++;
    }
    id = job.id;
    if (now) {
      // A queued job leaves `run` null, which is how the branch after the lock tells it from one
      // to spawn.
      run = mark_job_running(job);
    } else {
      job.driven.state = JobState::Queued;
    }
    // A continued job is replaced in place and keeps its position in the list. `id` was read
    // earlier because `job` is moved from here.
    if (old != nullptr) {
      *old = std::move(job);
    } else {
      state.jobs.push_back(std::move(job));
    }
    save_transfers(state.config_dir, state.jobs);
    rate_bps = max_rate_bps(state.settings);
  }
  // The server's copy equals the local file, so the job is closed as skipped and no runner is
  // spawned.
  if (offer.identical) {
    finish_job_skipped(state, id);
  } else if (run == nullptr) {
    if (state.hooks.post_outcome) state.hooks.post_outcome(offer.ticket_text, "queued", 0);
    publish_jobs(state);
  } else {
    spawn_job(state, id, std::move(run), rate_bps, false);
  }
  return std::nullopt;
}

void set_offer_stage(AppState& state, uint64_t offer_id, std::string_view stage) {
  {
    const std::lock_guard lock(state.lock);
    LinkOffer* offer = find_offer(state, offer_id);
    if (offer != nullptr && offer->receive) offer->receive->stage = std::string(stage);
  }
  publish_jobs(state);
}

void set_receive_stage(AppState& state, uint64_t job_id, std::optional<Receipt> receipt, std::string_view stage,
                       std::optional<std::string> message) {
  {
    const std::lock_guard lock(state.lock);
    // The stage and receipt need a receive record, but the message is set on any job found. An
    // absent receipt or message leaves the earlier one in place.
    if (Job* job = find_job(state, job_id)) {
      if (job->driven.receive) {
        job->driven.receive->stage = std::string(stage);
        if (receipt) job->driven.receive->receipt = std::move(receipt);
      }
      if (message) job->message = std::move(message);
    }
    save_transfers(state.config_dir, state.jobs);
  }
  publish_jobs(state);
}

// An existing file takes more than one Start. Under Ask, the first records a clash and publishes
// the question; the second finds the clash set and makes the job. Under Compare, the first sets
// Checking, a second during the check only waits, and one after the answer makes the job.
std::optional<std::string> start_offer(AppState& state, uint64_t offer_id) {
  Way way = Way::Job;
  IfExists if_exists = IfExists::Ask;
  LinkOffer copy;
  std::optional<fs::path> compared;  // the file a check compares with
  {
    const std::lock_guard lock(state.lock);
    if_exists = state.settings.if_exists;
    LinkOffer* offer = find_offer(state, offer_id);
    if (offer == nullptr) return std::string(kOfferGoneSentence);
    // Only a finished file of the same name leads to the check; a part file, a folder or an empty
    // place goes on to the later branches.
    if (!offer->receive && offer->existing == OfferExisting::File && if_exists != IfExists::Replace &&
        !offer->clash) {
      offer->starting = if_exists == IfExists::Compare;
      // Remembered so that the second lock hold can tell whether the destination was changed while
      // the file's status was read.
      if (offer->local) compared = *offer->local / offer->ticket.file_name;
      way = Way::Check;
    } else if (offer->compare == OfferCompare::Checking) {
      offer->starting = true;
      way = Way::Wait;
    } else if (offer->receive) {
      const Receive& page = *offer->receive;
      if (page.stage == kReceiveOpening) return std::string("Still opening this link. One moment.");
      // A repeated press while the request is under way is ignored without a message.
      if (page.stage == kReceiveStarting) return std::nullopt;
      if (offer->items.empty()) return std::string("Choose files or folders to send first.");
      if (!page.problems.empty()) return page.problems.front();
      if (!page.upload_token) {
        return std::string(
            "This send can no longer be started here. Open the link again in your browser and choose Tarlume "
            "Desktop.");
      }
      // Copied before the stage changes, so the copy handed to the hook still carries the stage
      // from before "starting".
      copy = *offer;
      // Set in the same hold as the checks, so that a second Start finds "starting" and
      // no second request goes out.
      offer->receive->stage = std::string(kReceiveStarting);
      way = Way::Receive;
    } else {
      copy = *offer;
      way = Way::Job;
    }
  }
  if (way == Way::Job) return offer_to_job(state, std::move(copy));
  if (way == Way::Receive) {
    publish_jobs(state);
    if (state.hooks.request_receive_ticket) {
      // The shared pointer keeps the application state alive for as long as the released thread
      // needs it.
      std::shared_ptr<AppState> owner = state.self_ref.lock();
      // Page and token are taken out first, since `copy` is moved into the thread's captures and
      // could not be read after that.
      Receive page = *copy.receive;
      std::string token = *page.upload_token;
      start_released("tarlume-receive", [hook = state.hooks.request_receive_ticket, owner = std::move(owner),
                                         copy = std::move(copy), page = std::move(page),
                                         token = std::move(token)]() mutable {
        hook(std::move(owner), std::move(copy), std::move(page), std::move(token));
      });
    }
    return std::nullopt;
  }
  if (way == Way::Check) {
    // The local file's status is read without the lock.
    FileClash local;
    struct stat st {};
    // If the status cannot be read, the clash is still recorded below, just without the local size
    // and time.
    if (compared && ::stat(compared->c_str(), &st) == 0) {
      local.local_bytes = static_cast<uint64_t>(st.st_size);
      // A time before 1970 is negative and would wrap when made unsigned: -1 would become
      // 18446744073709551615. It is left unset instead.
      if (st.st_mtim.tv_sec >= 0) local.local_modified = static_cast<uint64_t>(st.st_mtim.tv_sec);
    }
    std::vector<CopyCheck> checks;
    {
      const std::lock_guard lock(state.lock);
      if_exists = state.settings.if_exists;
      if (if_exists == IfExists::Replace) {
        // Replace chosen meanwhile: no question to ask, the download goes ahead.
        if (const LinkOffer* offer = find_offer(state, offer_id)) {
          copy = *offer;
          way = Way::Job;
        }
      } else {
        for (LinkOffer& offer : state.offers) {
          // The conditions of the first hold are tested again because the lock was free in
          // between. An offer that already has a clash is passed over, so two quick presses start
          // one check.
          if (offer.id != offer_id || offer.existing != OfferExisting::File || offer.clash || !offer.local) {
            continue;
          }
          const fs::path path = *offer.local / offer.ticket.file_name;
          // A destination chosen meanwhile has had its own check of what lies there.
          if (!compared || !same_path(path.native(), compared->native())) continue;
          FileClash clash = local;
          // The clash shows just the file name; the full path goes to the check through CopyCheck.
          clash.path = offer.ticket.file_name;
          clash.remote_bytes = offer.ticket.size;
          offer.clash = std::move(clash);
          offer.compare = if_exists == IfExists::Compare ? OfferCompare::Checking : OfferCompare::Ask;
          checks.push_back(CopyCheck{offer.id, offer.ticket_text, path});
        }
      }
    }
    if (way == Way::Job) return offer_to_job(state, std::move(copy));
    // Compare mode runs the hook that compares the contents; otherwise the hook only fetches
    // information about the server's copy. The capture below copies the hook into each thread.
    const auto& body = if_exists == IfExists::Compare ? state.hooks.check_server_copy
                                                      : state.hooks.fetch_server_copy_info;
    if (body) {
      for (CopyCheck& check : checks) {
        start_released("tarlume-check", [body, owner = state.self_ref.lock(), check = std::move(check)]() mutable {
          body(std::move(owner), check.id, std::move(check.ticket_text), std::move(check.compared));
        });
      }
    }
  }
  publish_jobs(state);
  return std::nullopt;
}

}  // namespace tarlume
