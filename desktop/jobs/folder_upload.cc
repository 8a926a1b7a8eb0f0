/*
 * Prepares a run of a folder upload and answers which paths the worker leaves out, or none when
 * the job was settled, paused or is gone. A first run compares the folder with what the server
 * has, then either sends what it can and defers the undecided files, or sorts all clashes. A later
 * run sends just the deferred files marked for replacing. Both work on a copy of the job while
 * they talk to the server, then look the job up again under the lock to write the result, save it
 * and publish after unlocking.
 */
#include "desktop/jobs/folder_upload.h"

#include <algorithm>
#include <mutex>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "base/clock.h"
#include "base/json_write.h"
#include "base/refused.h"
#include "base/unicode_case.h"
#include "desktop/jobs/job_runner.h"
#include "desktop/jobs/job_scheduler.h"
#include "desktop/jobs/offer_start.h"
#include "desktop/jobs/ticket_view.h"
#include "desktop/store/checksums.h"
#include "engine/tree/packed_tree.h"
#include "engine/tree/tree_index.h"
#include "receive/api/server_version.h"
#include "receive/api/ticket_request.h"
#include "receive/files/ticket_listing.h"

namespace tarlume {
namespace fs = std::filesystem;
namespace {

struct Issued {
  std::string ticket;
};

void json_fields(json::Fields& f, Issued& r) {
  f.name("Issued");
  f.required("ticket", r.ticket);
}

// Takes the list by value so that a caller can move its own in; the paths that stay keep their
// order.
std::vector<std::string> paths_without(std::vector<std::string> from, std::span<const std::string> drop) {
  std::erase_if(from, [&](const std::string& p) { return path_listed(drop, p); });
  return from;
}

// A first run reads the setting once and passes it on, so a change made while it waits for the
// server cannot mix two modes in one run.
IfExists upload_if_exists(AppState& state) {
  const std::lock_guard lock(state.lock);
  return state.settings.if_exists;
}

// An unset hook gives an error like a failed client, so callers have one case to handle.
Result<ServerClient> upload_client(AppState& state, const Ticket& ticket) {
  if (!state.hooks.make_server_client) return Error::msg("no client for the server");
  return state.hooks.make_server_client(state, ticket.origin());
}

std::string folder_in_the_way(const std::string& path) {
  return "The server has a folder named " + path + " where one of your files would go. Rename yours, then choose Retry.";
}

// With "the server's copies", 50 and 200 this reads "Reading the server's copies to compare: 25%".
std::string reading_to_compare(std::string_view what, uint64_t done, uint64_t total) {
  std::string text = "Reading ";
  text += what;
  text += " to compare: " + std::to_string(whole_percent(done, total)) + "%";
  return text;
}

std::string arriving_phase(std::optional<uint64_t> percent) {
  std::string text = "Waiting for the same file from another upload";
  if (percent) text += ": " + std::to_string(*percent) + "%";
  return text;
}

// A failure to parse, list or ask returns an empty list, which lets the worker go on with the
// whole folder. None would tell the caller that the job needs no worker, so it is returned only
// where the job was failed, paused, finished or not found.
std::optional<std::vector<std::string>> first_upload_run(AppState& state, uint64_t id, const std::string& ticket_text,
                                                         const Job& copy, const WaitClock& clock) {
  Result<Ticket> ticket = Ticket::parse(ticket_text);
  if (!ticket.ok()) return std::vector<std::string>{};
  Result<UploadListing> listing = list_upload(copy.items);
  if (!listing.ok()) return std::vector<std::string>{};
  Result<ServerClient> client = upload_client(state, *ticket);
  if (!client.ok()) return std::vector<std::string>{};

  set_job_phase(state, id, std::string(kLookingForFiles));
  const std::vector<PlannedFile>& files = listing->files;
  const IfExists mode = upload_if_exists(state);
  Result<std::vector<Clash>> asked = ticket_find_clashes(*client, *ticket, files, false);
  if (!asked.ok()) return std::vector<std::string>{};
  std::vector<Clash> entries = asked_entries(std::move(asked).value(), files);
  // A folder where a file should go ends the job here, before this run has replaced anything on
  // the server.
  for (const Clash& e : entries) {
    if (!e.folder) continue;
    fail_job(state, id, folder_in_the_way(e.path), std::nullopt);
    return std::nullopt;
  }

  // An entry is undecided when it is in none of the job's replace, same and keep lists. Entries
  // marked replace are counted apart because they are sent although they clash.
  size_t undecided = 0;
  size_t nrep = 0;
  for (const Clash& e : entries) {
    const bool replace = path_listed(copy.replace, e.path);
    if (replace) ++nrep;
    if (!replace && !path_listed(copy.same, e.path) && !path_listed(copy.keep, e.path)) ++undecided;
  }
  // Replace mode has no open question, so it skips deferring, waiting and comparing. Otherwise
  // rest counts what can be sent at once: 10 files with 4 clashes, 1 of them marked replace, leave
  // 7, and the undecided ones are deferred. 3 files that all clash with none marked leave 0, so
  // there is nothing to send first and they are settled now.
  if (mode != IfExists::Replace) {
    // Signed: a count that would go below zero must not pass for something left to send.
    const int64_t rest = static_cast<int64_t>(files.size()) + static_cast<int64_t>(nrep) -
                         static_cast<int64_t>(entries.size());
    if (undecided > 0 && rest != 0) {
      return defer_undecided_files(state, id, ticket_text, *client, *ticket, copy, *listing, entries, mode,
                                   files.size() > entries.size());
    }
    // The wait comes before the compare, and its result takes the place of the entries, so the
    // later steps judge the newer answer.
    std::optional<std::vector<Clash>> arrived = wait_for_arriving_uploads(
        *client, *ticket, files, std::move(entries),
        [&](std::optional<uint64_t> percent) { return refresh_job_phase(state, id, arriving_phase(percent)); }, clock);
    if (!arrived) return std::vector<std::string>{};
    entries = std::move(*arrived);
    if (mode == IfExists::Compare) {
      Result<std::vector<Clash>> checked = ticket_wait_clashes(
          *client, *ticket, files,
          [&](uint64_t done, uint64_t total) {
            return refresh_job_phase(state, id, reading_to_compare("the server's copies", done, total));
          },
          clock);
      // A failed compare does not end the run: the entries from before it go on to the sort.
      if (checked.ok()) entries = asked_entries(std::move(checked).value(), files);
    }
  }

  // In Replace mode every clash counts as marked for replacing, but only in this local list; the
  // job's own record of the user's choices stays as it is.
  std::vector<std::string> replace_set = copy.replace;
  if (mode == IfExists::Replace) {
    for (const Clash& e : entries) replace_set.push_back(e.path);
  }
  // Without a shared cache the run makes one in own_cache. It is declared out here because the
  // checksum function holds the cache by reference and is used until the sort is over.
  std::optional<ChecksumCache> own_cache;
  ChecksumCache& cache = state.checksums ? *state.checksums : own_cache.emplace(state.config_dir);
  LocalChecksum checksum;
  // Outside Compare mode the function stays empty, so the sort is given no means to read local
  // files.
  if (mode == IfExists::Compare) {
    checksum = [&](const fs::path& local) {
      const std::string what = "your copy of " + local.filename().string();
      ChecksumHooks hooks;
      hooks.progress = [&](uint64_t done, uint64_t total) {
        return refresh_job_phase(state, id, reading_to_compare(what, done, total));
      };
      return checksum_local_file(cache, local, hooks);
    };
  }
  ClashSort sort = sort_server_clashes(copy.items, entries, copy.keep, replace_set, checksum);
  // The empty phase clears the progress text. This is also the last point to stop before files are
  // replaced on the server: when the refresh answers false, the run returns with nothing replaced.
  if (!refresh_job_phase(state, id, "")) return std::vector<std::string>{};
  if (sort.folder) {
    fail_job(state, id, folder_in_the_way(*sort.folder), std::nullopt);
    return std::nullopt;
  }
  // Pausing comes before replace_on_server, so while the question is open this run has changed
  // none of the server's files.
  if (!sort.clashes.empty()) {
    std::string question = upload_clash_question(sort.clashes, mode == IfExists::Compare);
    pause_job_waiting(state, id, ticket_text, std::move(sort.clashes), std::move(sort.same), std::move(question));
    return std::nullopt;
  }

  // The order matters: refused paths are taken out first, so that no file the server will not
  // replace gets a transfer of its own. The own transfers are then drawn from the rest, which
  // keeps the two groups apart when skip is counted against the number of files. With 5 files, 2
  // same, 1 kept, 1 refused and 1 sent on its own make 5, and nothing is left for the worker.
  const std::vector<std::string> refused = replace_on_server(*client, *ticket, sort.replaced);
  const std::vector<std::string> to_replace = paths_without(sort.replaced, refused);
  const std::vector<std::string> own = request_single_ticket(state, *client, *ticket, copy.items, to_replace);
  std::vector<std::string> skip = sort.same;
  skip.insert(skip.end(), sort.kept.begin(), sort.kept.end());
  skip.insert(skip.end(), refused.begin(), refused.end());
  skip.insert(skip.end(), own.begin(), own.end());
  // A tree of folders alone still has to be sent.
  const bool nothing_left = !files.empty() && skip.size() >= files.size();
  std::optional<TreeListing> relisted;
  if (!nothing_left && !skip.empty()) relisted = upload_listing_without(*listing, skip);

  bool skipped_all = false;
  uint64_t size = 0;
  {
    const std::lock_guard lock(state.lock);
    Job* job = find_job(state, id);
    // The job may have been removed during the server calls, which ran without the lock; then
    // nothing is written.
    if (!job) return std::nullopt;
    job->same = std::move(sort.same);
    job->clashes.clear();
    keep_refused_files(*job, refused);
    if (!nothing_left) {
      if (relisted) apply_job_listing(*job, *relisted);
    } else {
      // No worker will run, so the job is brought to its end here: the run is dropped and the
      // state, phase and finish time are set by hand.
      job->run.reset();
      job->driven.phase.clear();
      job->driven.state = JobState::Done;
      job->details.reset();
      job->finished_at = state.clock.unix_secs();
      // Files that went as their own transfers are the work of other jobs, so this one gets only a
      // note. Without any, it counts as complete, with done at the full size.
      if (!own.empty()) {
        job->message = own_transfers_note(own.size());
      } else {
        job->verified = true;
        job->driven.done = job->ticket.size;
        job->message.reset();
        skipped_all = true;
        size = job->ticket.size;
      }
    }
    save_transfers(state.config_dir, state.jobs);
  }
  // The outcome goes to the server after the lock is released, with the size copied while it was
  // held.
  if (skipped_all) report_job_outcome(state, ticket_text, "skipped", size);
  publish_jobs(state);
  if (nothing_left) return std::nullopt;
  return skip;
}

std::optional<std::vector<std::string>> replacing_upload_run(AppState& state, uint64_t id,
                                                             const std::string& ticket_text, const Job& copy) {
  // Only deferred files that the user marked are sent: later {a, b, c} with replace {b, x} gives
  // {b}. The others keep the server's copy.
  std::vector<std::string> to_replace;
  for (const std::string& p : copy.later) {
    if (path_listed(copy.replace, p)) to_replace.push_back(p);
  }
  std::vector<std::string> refused;
  std::vector<std::string> own;
  Result<Ticket> ticket = Ticket::parse(ticket_text);
  // Without a ticket or a client the list stays whole and goes to the worker as it is.
  if (ticket.ok()) {
    if (Result<ServerClient> client = upload_client(state, *ticket); client.ok()) {
      refused = replace_on_server(*client, *ticket, to_replace);
      to_replace = paths_without(std::move(to_replace), refused);
      own = request_single_ticket(state, *client, *ticket, copy.items, to_replace);
      to_replace = paths_without(std::move(to_replace), own);
    }
  }
  std::optional<TreeListing> relisted;
  std::vector<std::string> skip;
  if (Result<UploadListing> all = list_upload(copy.items); all.ok()) {
    // The worker is told what to leave out, so this is the reverse of to_replace: of the files a,
    // b and c with b to replace, a and c are skipped. When nothing is to be replaced, skip stays
    // empty and the listing below covers the whole folder again, as the finished job should show
    // it.
    if (!to_replace.empty()) {
      for (const PlannedFile& f : all->files) {
        if (!path_listed(to_replace, f.path)) skip.push_back(f.path);
      }
    }
    relisted = upload_listing_without(*all, skip);
  }

  const bool kept = to_replace.empty();
  {
    const std::lock_guard lock(state.lock);
    Job* job = find_job(state, id);
    if (!job) return std::nullopt;
    keep_refused_files(*job, refused);
    if (relisted) apply_job_listing(*job, *relisted);
    if (kept) {
      job->later.clear();
      // Must follow apply_job_listing, which sets the ticket's size; before it, done would be set
      // to the size of the earlier, shorter listing.
      job->driven.done = job->ticket.size;
      job->run.reset();
      job->driven.phase.clear();
      job->driven.state = JobState::Done;
      job->message = own.empty() ? std::nullopt : std::optional<std::string>(own_transfers_note(own.size()));
      job->finished_at = state.clock.unix_secs();
    } else {
      // The new listing counts the replaced files and the index alone, so progress starts again
      // from zero.
      job->driven.done = 0;
      job->driven.phase = to_replace.size() == 1 ? std::string("Replacing 1 file")
                                                 : "Replacing " + std::to_string(to_replace.size()) + " files";
    }
    save_transfers(state.config_dir, state.jobs);
  }
  if (kept) report_job_outcome(state, ticket_text, "kept", 0);
  publish_jobs(state);
  if (kept) return std::nullopt;
  return skip;
}

}  // namespace

std::optional<std::vector<std::string>> upload_job(AppState& state, uint64_t id, const std::string& ticket_text,
                                                   const WaitClock& clock) {
  // The copy lets the run read the job's choices without holding the lock during server calls.
  // Files put aside go to the replacing run only once first_done is set; until then a repeated run
  // goes through the clash checks again.
  const std::optional<Job> copy = copy_job(state, id);
  if (!copy) return std::nullopt;
  if (copy->first_done && !copy->later.empty()) return replacing_upload_run(state, id, ticket_text, *copy);
  return first_upload_run(state, id, ticket_text, *copy, clock);
}

// Splits the upload in two so that open questions do not hold up the rest. This run sends the
// files without a clash and the replacements already chosen; the undecided ones are noted in the
// job's later list for a second run.
std::optional<std::vector<std::string>> defer_undecided_files(AppState& state, uint64_t id,
                                                              const std::string& ticket_text,
                                                              const ServerClient& client, const Ticket& ticket,
                                                              const Job& copy, const UploadListing& listing,
                                                              std::span<const Clash> entries, IfExists mode,
                                                              bool more_listed) {
  std::vector<std::string> to_replace;
  for (const Clash& e : entries) {
    if (path_listed(copy.replace, e.path)) to_replace.push_back(e.path);
  }
  const std::vector<std::string> refused = replace_on_server(client, ticket, to_replace);
  // A refused replacement keeps the server's copy, so that file is never sent.
  to_replace = paths_without(std::move(to_replace), refused);
  // When every file clashes, the chosen replacements are all this run has to send. They stay in it
  // then, as giving them transfers of their own could leave the worker nothing.
  if (more_listed) {
    const std::vector<std::string> own = request_single_ticket(state, client, ticket, copy.items, to_replace);
    to_replace = paths_without(std::move(to_replace), own);
  }
  std::vector<std::string> later;
  std::vector<FileClash> clashes;
  std::vector<std::string> skip;
  // Three cases: a path still in to_replace is sent now; one marked keep or same, refused, or sent
  // on its own is skipped and not noted again; an undecided one is skipped now and put in later.
  // Only Ask mode also records the clash itself here.
  for (const Clash& e : entries) {
    if (!path_listed(to_replace, e.path)) skip.push_back(e.path);
    if (path_listed(copy.keep, e.path) || path_listed(copy.replace, e.path) || path_listed(copy.same, e.path)) continue;
    later.push_back(e.path);
    if (mode == IfExists::Ask) clashes.push_back(make_file_clash(copy.items, e.path, &e));
  }
  report_job_outcome(state, ticket_text, "deferred", 0);
  const TreeListing relisted = upload_listing_without(listing, skip);
  {
    const std::lock_guard lock(state.lock);
    Job* job = find_job(state, id);
    if (!job) return std::nullopt;
    keep_refused_files(*job, refused);
    job->clashes = std::move(clashes);
    job->comparing = mode == IfExists::Compare;
    job->later = std::move(later);
    // Keeps upload_job on the first-run path until this part has been sent, although later is
    // already filled.
    job->first_done = false;
    job->message.reset();
    apply_job_listing(*job, relisted);
    save_transfers(state.config_dir, state.jobs);
  }
  publish_jobs(state);
  return skip;
}

Result<std::string> ticket_request_single(const ServerClient& client, const Ticket& ticket, const std::string& path) {
  // Checked before the body is written, because front() on an empty list is undefined.
  if (ticket.i.empty()) return Error::msg("the ticket names no lane");
  std::string body;
  json::Writer w(body);
  w.begin_object();
  w.field("lane", ticket.i.front());
  w.field("path", path);
  w.end_object();
  HttpRequest request;
  request.method = "POST";
  request.target = std::string(kTicketApi) + "single";
  add_ticket_header(request, ticket.s);
  request.headers.push_back(HttpHeader{"Content-Type", "application/json"});
  request.body = std::move(body);
  request.time_limit_s = kSingleTicketLimitSeconds;
  TL_ASSIGN(const HttpReply reply, ticket_send(client, request));
  Issued issued;
  TL_TRY(ticket_read_record(client, reply, issued));
  return std::move(issued.ticket);
}

// The host is compared without regard to ASCII case, so "NAS" fits "nas", but the web port must be
// equal. Text that does not parse as a ticket never fits.
bool single_ticket_fits(std::string_view issued, const TicketView& job_ticket) {
  Result<Ticket> parsed = Ticket::parse(issued);
  if (!parsed.ok()) return false;
  const TicketView view = ticket_view(*parsed);
  return view.direction == "upload" && !view.folder && !view.set && equals_ascii_nocase(view.host, job_ticket.host) &&
         view.web_port == job_ticket.web_port;
}

// Works in two passes: first it gathers a ticket for each file that qualifies, then it turns the
// tickets into jobs. Only paths whose job was made are returned. Any other path stays with the
// folder upload, so a failure on the way does not lose the file.
std::vector<std::string> request_single_ticket(AppState& state, const ServerClient& client, const Ticket& ticket,
                                               std::span<const fs::path> items, std::span<const std::string> paths) {
  struct Kept {
    std::string path;
    fs::path local;
    std::string ticket;
  };
  std::vector<Kept> kept;
  const TicketView job_ticket = ticket_view(ticket);
  std::optional<bool> delta_folder;
  for (const std::string& path : paths) {
    std::optional<fs::path> local = ticket_match_chosen(items, path);
    if (!local) continue;
    // A file that is gone, not regular or below the size limit stays in the folder's transfer.
    const std::optional<uint64_t> bytes = regular_file_size(*local);
    if (!bytes || *bytes < kSingleTicketMinBytes) continue;
    // Once per run: the version request may take its 10 s for each file otherwise.
    if (!delta_folder) {
      const Version version = fetch_server_version(client);
      delta_folder = path_listed(version.capabilities, kCapabilityDeltaFolder);
    }
    if (!*delta_folder) break;
    Result<std::string> issued = ticket_request_single(client, ticket, path);
    if (!issued.ok()) {
      const Refused* refused = issued.error().find<Refused>();
      // 404 and 405 mean that the server does not offer this call, so asking for the remaining
      // files is pointless. Other failures concern one file, and the loop goes on. Tickets
      // gathered before a break are still used.
      if (refused && (refused->status() == 404 || refused->status() == 405)) break;
      continue;
    }
    // Anything but a one-file upload to this job's server is not opened.
    if (!single_ticket_fits(*issued, job_ticket)) continue;
    kept.push_back(Kept{path, std::move(*local), std::move(issued).value()});
  }

  std::vector<std::string> own;
  if (!state.hooks.offer_from_link) return own;
  for (Kept& k : kept) {
    const OfferFromLink made = state.hooks.offer_from_link(state, k.ticket);
    if (!made.made) continue;
    std::optional<LinkOffer> offer;
    {
      // The offer is found again by its id, as the list may have changed since it was made. It is
      // copied only after both fields are set, so offer_to_job gets them and can run without the
      // lock. replace_existing carries over the choice already made for this path.
      const std::lock_guard lock(state.lock);
      for (LinkOffer& o : state.offers) {
        if (o.id != made.made->id) continue;
        o.local = k.local;
        o.replace_existing = true;
        offer = o;
        break;
      }
    }
    if (!offer) continue;
    // A value from offer_to_job keeps the path out of own, so the folder upload still sends the
    // file.
    if (offer_to_job(state, std::move(*offer))) continue;
    own.push_back(std::move(k.path));
  }
  return own;
}

// Tries all paths in one request and asks for each alone only when that fails, to find out which
// are refused. For a, b and c with b refused that makes 4 requests and returns {b}. A server that
// cannot be reached refuses them all in this sense, and the callers then leave its copies in
// place.
std::vector<std::string> replace_on_server(const ServerClient& client, const Ticket& ticket,
                                           std::span<const std::string> paths) {
  std::vector<std::string> refused;
  if (paths.empty() || ticket_replace(client, ticket, paths).ok()) return refused;
  for (const std::string& path : paths) {
    if (!ticket_replace(client, ticket, std::span<const std::string>(&path, 1)).ok()) refused.push_back(path);
  }
  return refused;
}

// Turns a wish to replace into a decision to keep, and notes in not_allowed that the server made
// it. Being in keep, the path no longer counts as undecided in a later run. The checks prevent
// double entries when a path is refused again. The caller holds the lock.
void keep_refused_files(Job& job, std::span<const std::string> paths) {
  for (const std::string& path : paths) {
    std::erase(job.replace, path);
    std::erase(job.later, path);
    if (!path_listed(job.keep, path)) job.keep.push_back(path);
    if (!path_listed(job.not_allowed, path)) job.not_allowed.push_back(path);
  }
}

// Reads the tree from disk once. files, modes and mtimes are filled side by side and share their
// index; upload_listing_without relies on that, so an entry must be added to all three or to none.
Result<UploadListing> list_upload(std::span<const fs::path> items) {
  if (items.empty()) return Error::msg("no paths to send");
  TL_ASSIGN(const PackedTree tree, tree_build(items, tree_root_name(items), {}));
  UploadListing out;
  out.name = tree.name;
  out.index_len = tree.index_len();
  out.folders = tree.folders.size();
  out.files.reserve(tree.files.size());
  out.modes.reserve(tree.files.size());
  out.mtimes.reserve(tree.files.size());
  for (const PackedFile& f : tree.files) {
    out.files.push_back(PlannedFile{path_slash_text(f.path.native()), f.size});
    out.modes.push_back(f.mode);
    out.mtimes.push_back(f.mtime);
  }
  return out;
}

// Derives the payload of the reduced upload from the full listing without reading the disk again:
// the index length minus the text of the dropped entries and their commas, plus the bytes of the
// files that stay. Folders are always kept.
TreeListing upload_listing_without(const UploadListing& listing, std::span<const std::string> left_out) {
  const std::unordered_set<std::string_view> drop(left_out.begin(), left_out.end());
  TreeListing out;
  out.folders = listing.folders;
  out.files.reserve(listing.files.size());
  uint64_t index_len = listing.index_len;
  uint64_t file_bytes = 0;
  uint64_t removed = 0;
  for (size_t i = 0; i < listing.files.size(); ++i) {
    const PlannedFile& f = listing.files[i];
    if (drop.count(f.path) == 0) {
      out.files.emplace_back(f.path, f.size);
      file_bytes += f.size;
      continue;
    }
    // The entry's text exactly as the index writer puts it.
    TreeIndexWriter entry(listing.name);
    // The writer is new for each dropped file, so the difference in size is this entry alone,
    // without the index's opening text or a comma. If it grows from 40 to 95 bytes, 55 come off.
    const size_t before = entry.size();
    entry.add(f.path, f.size, listing.modes[i], listing.mtimes[i], false);
    index_len -= entry.size() - before;
    ++removed;
  }
  // n entries are joined by n - 1 commas.
  const uint64_t entries = listing.folders + listing.files.size();
  const uint64_t left = entries - removed;
  // 2 folders and 5 files have 6 commas; without 3 of the files, 4 entries have 3, so 3 more bytes
  // come off. The tests for zero keep the unsigned subtraction from wrapping when no entry is
  // left.
  index_len -= (entries > 0 ? entries - 1 : 0) - (left > 0 ? left - 1 : 0);
  out.payload = index_len + file_bytes;
  return out;
}

// Unlike upload_listing_without this reads the disk again, so it sees files as they are now.
Result<TreeListing> list_job_files(std::span<const fs::path> items, std::span<const std::string> left_out) {
  const TreeSkipSet skip(left_out.begin(), left_out.end());
  return tree_list_paths(items, skip);
}

// Brings the job's size, file count and list in line with what will be sent. lead_bytes is what
// comes before the files' contents: a payload of 1300 with files of 500 and 600 bytes leaves 200.
// It is 0 when the files add up to more than the payload, where the subtraction would wrap. The
// caller holds the lock.
void apply_job_listing(Job& job, const TreeListing& listing) {
  uint64_t file_bytes = 0;
  for (const auto& entry : listing.files) file_bytes += entry.second;
  TicketView view = job.ticket;
  view.size = listing.payload;
  job.set_ticket(std::move(view));
  job.lead_bytes = listing.payload >= file_bytes ? listing.payload - file_bytes : 0;
  job.file_count = listing.files.size();
  // file_count holds the true number, while the list itself stops at kJobFilesKept, so the two may
  // differ.
  const size_t kept = std::min(listing.files.size(), kJobFilesKept);
  job.files.clear();
  job.files.reserve(kept);
  for (size_t i = 0; i < kept; ++i) job.files.push_back(PlannedFile{listing.files[i].first, listing.files[i].second});
}

void relist_job_files(Job& job, std::span<const std::string> left_out) {
  Result<TreeListing> listed = list_job_files(job.items, left_out);
  // A failed listing leaves the job's figures as they were.
  if (listed.ok()) apply_job_listing(job, *listed);
}

std::string upload_clash_question(std::span<const FileClash> clashes, bool compare) {
  const size_t n = clashes.size();
  const std::string count = std::to_string(n);
  // The first clash without a checksum decides the reason given for all of them, since one
  // question covers the whole list. The caller makes sure the list is not empty.
  const auto unavailable =
      std::find_if(clashes.begin(), clashes.end(), [](const FileClash& c) { return c.checksum_unavailable; });
  if (unavailable != clashes.end()) {
    const std::string& word = *unavailable->checksum_unavailable;
    std::string s = word == "disabled"    ? "This server has file comparison turned off"
                    : word == "notStored" ? "The server does not have the needed checksums and is not set to create them"
                                          : "The server could not create the needed checksums";
    s += ", so Tarlume cannot tell whether ";
    s += n == 1 ? std::string("this file is") : "these " + count + " files are";
    s += " identical. Send yours and replace, or keep the server's?";
    return s;
  }
  // Three clashes in Compare mode give "different files with 3 of these names"; in the other modes
  // the word "different" is left out, as nothing was compared.
  const std::string different = compare ? "different " : "";
  if (n == 1) return "The server already has a " + different + "file with this name. Replace it, or keep the server's?";
  return "The server already has " + different + "files with " + count +
         " of these names. Replace them, or keep the server's?";
}

// Expects at least one file; callers ask for the note only when own is not empty.
std::string own_transfers_note(size_t n) {
  if (n == 1) return "The file it replaces went as its own transfer, so only what changed was sent.";
  return "The " + std::to_string(n) + " files it replaces went as their own transfers, so only what changed was sent.";
}

// The clock is captured by value, so the hooks keep working after this call returns.
void install_folder_upload_hooks(JobHooks& hooks, WaitClock clock) {
  hooks.upload_job = [clock](AppState& state, uint64_t id, const std::string& ticket_text) {
    return upload_job(state, id, ticket_text, clock);
  };
  hooks.ask_server_clashes = [clock](std::shared_ptr<AppState> state, uint64_t id) {
    // The shared pointer is held for the whole call, which keeps the state alive on a released
    // thread.
    if (state) ask_server_clashes(*state, id, clock);
  };
  hooks.ask_about_clashes = [](AppState& state, uint64_t id) { ask_about_clashes(state, id); };
  hooks.relist_job_files = [](Job& job) { relist_job_files(job, {}); };
}

}  // namespace tarlume
