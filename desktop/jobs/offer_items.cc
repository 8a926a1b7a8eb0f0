/*
 * Turns the paths a user picks into an offer's items, sizes and receive-page problems, and works
 * out what already lies at its destination. Picks are merged into the list first, so that the
 * measuring, which matches listed files to items by name, meets one path per name. Disk reads work
 * on copies taken under the lock, and a pointer from find_offer is used only within the lock hold
 * that obtained it. The stored `existing` and `problems` are what start_offer later decides by.
 */
#include "desktop/jobs/offer_items.h"

#include <sys/stat.h>

#include <mutex>
#include <unordered_map>
#include <utility>

#include "base/path_text.h"
#include "base/unicode_case.h"
#include "desktop/jobs/job_scheduler.h"
#include "desktop/jobs/partial_files.h"
#include "engine/tree/tree_list.h"
#include "receive/page/receive_limits.h"

namespace tarlume {
namespace fs = std::filesystem;
namespace {

// A failing stat counts as absent, so a dangling link or a path below an unreadable folder gives
// false.
bool exists_following_links(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string item_name(const fs::path& path) {
  const PathTail tail = path_tail(path.native());
  return tail.name ? lossy_utf8(*tail.name) : std::string();
}

// The part of a listed path before its first "/".
std::string_view first_segment(std::string_view rel) { return rel.substr(0, rel.find('/')); }

struct ChosenPaths {
  std::vector<fs::path> paths;
  std::vector<std::string> refused;  // names already chosen, in the order they came
};

// The working list after adding `fresh` to `current`, as add_offer_items takes them.
ChosenPaths merge_chosen_paths(std::vector<fs::path> current, std::span<const fs::path> fresh) {
  // `names` runs parallel to `out.paths` and grows with it, so duplicates within `fresh` are
  // caught as well as those against the current list.
  ChosenPaths out{std::move(current), {}};
  std::vector<std::string> names;
  names.reserve(out.paths.size() + fresh.size());
  for (const fs::path& p : out.paths) names.push_back(item_name(p));
  for (const fs::path& p : fresh) {
    const PathTail tail = path_tail(p.native());
    if (!tail.name) continue;
    bool same = false;
    for (const fs::path& q : out.paths) same = same || same_path(p.native(), q.native());
    if (same) continue;
    std::string name = lossy_utf8(*tail.name);
    bool taken = false;
    // With /a/docs chosen, adding /b/docs is refused: the files of both would be listed under
    // "docs" and could not be told apart.
    for (const std::string& n : names) taken = taken || n == name;
    if (taken) {
      out.refused.push_back(std::move(name));
      continue;
    }
    out.paths.push_back(p);
    names.push_back(std::move(name));
  }
  return out;
}

std::string join_names(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

// Takes the lock itself, so the caller must have let go of it first.
void set_notice(AppState& state, const std::string& message) {
  const std::lock_guard lock(state.lock);
  state.notice = message;
}

}  // namespace

// The pointer leads into `state.offers`; it is good only while the lock is held and the list is
// not changed.
LinkOffer* find_offer(AppState& state, uint64_t offer_id) {
  for (LinkOffer& offer : state.offers) {
    if (offer.id == offer_id) return &offer;
  }
  return nullptr;
}

Result<MeasuredItems> measure_chosen_paths(std::span<const fs::path> paths) {
  MeasuredItems out;
  if (paths.empty()) return out;
  TL_ASSIGN(const TreeListing listing, tree_list_paths(paths, TreeSkipSet{}));
  out.items.reserve(paths.size());
  // The first item of each name takes the files listed under that name.
  std::unordered_map<std::string_view, size_t> by_name;
  for (const fs::path& p : paths) {
    std::error_code ec;
    out.items.push_back(OfferItem{p, item_name(p), fs::is_directory(p, ec), 0, 0});
  }
  // The keys are views into the items' own names, so the map is filled only after the last
  // push_back; emplace leaves an existing key alone, which is how the first item of a name wins.
  for (size_t i = 0; i < out.items.size(); ++i) by_name.emplace(out.items[i].name, i);
  // For a chosen folder "docs", the files docs/a (10 bytes) and docs/sub/b (5 bytes) give that
  // item size 15 and files 2. A chosen file has no "/" in its listed path, so the whole path is
  // its name.
  for (const auto& [rel, size] : listing.files) {
    const auto it = by_name.find(first_segment(rel));
    if (it == by_name.end()) continue;
    out.items[it->second].size += size;
    ++out.items[it->second].files;
  }
  for (const OfferItem& item : out.items) out.total += item.size;
  // Counts the whole listing, including a file that matched no item above and so added nothing to
  // `total`.
  out.file_count = listing.files.size();
  return out;
}

Result<std::vector<PlannedFile>> plan_chosen_files(std::span<const fs::path> paths) {
  std::vector<PlannedFile> out;
  if (paths.empty()) return out;
  Result<TreeListing> listing = tree_list_paths(paths, TreeSkipSet{});
  if (!listing) return std::move(listing).error().context(std::string(kCannotReadChosen));
  out.reserve(listing->files.size());
  for (auto& [rel, size] : listing->files) out.push_back(PlannedFile{std::move(rel), size});
  return out;
}

std::optional<std::string> add_offer_items(AppState& state, uint64_t offer_id, std::span<const fs::path> paths) {
  std::vector<fs::path> current;
  {
    const std::lock_guard lock(state.lock);
    const LinkOffer* offer = find_offer(state, offer_id);
    if (offer == nullptr) return std::string(kOfferGoneSentence);
    if (!offer->ticket.folder) return std::string("This link is for one file.");
    // At this stage start_offer has already copied the items for the request, so a later addition
    // would not be part of what the server checks.
    if (offer->receive && offer->receive->stage == kReceiveStarting) {
      return std::string("The server is already checking what was chosen.");
    }
    current.reserve(offer->items.size());
    for (const OfferItem& item : offer->items) current.push_back(item.path);
  }
  ChosenPaths chosen = merge_chosen_paths(std::move(current), paths);
  Result<MeasuredItems> measured = measure_chosen_paths(chosen.paths);
  std::optional<std::vector<std::string>> problems;
  // Skipped when measuring failed; the offer then keeps its old items together with its old
  // problems.
  if (measured) problems = recheck_offer_items(state, offer_id, chosen.paths);

  std::optional<std::string> message;
  {
    const std::lock_guard lock(state.lock);
    LinkOffer* offer = find_offer(state, offer_id);
    if (!measured) {
      message = std::string(kCannotReadChosen) + ": " + measured.error().text();
    } else if (offer != nullptr) {
      offer->items = std::move(measured->items);
      offer->total = measured->total;
      offer->file_count = measured->file_count;
      // `problems` is none when the recheck found no offer or no receive page; an empty list is an
      // answer too and clears earlier problems.
      if (offer->receive && problems) offer->receive->problems = std::move(*problems);
      if (!chosen.refused.empty()) message = "Already chosen under the same name: " + join_names(chosen.refused);
    }
  }
  if (message) set_notice(state, *message);
  publish_jobs(state);
  return message;
}

std::optional<std::vector<std::string>> recheck_offer_items(AppState& state, uint64_t offer_id,
                                                            std::span<const fs::path> paths) {
  SendInfo page;
  {
    const std::lock_guard lock(state.lock);
    const LinkOffer* offer = find_offer(state, offer_id);
    if (offer == nullptr || !offer->receive) return std::nullopt;
    // The page's limits are copied out so that the listing and the check can run without the lock.
    page = offer->receive->send;
  }
  Result<std::vector<PlannedFile>> planned = plan_chosen_files(paths);
  // The failure becomes the only problem, and start_offer refuses a receive page that has one, so
  // unreadable paths hold back the send.
  if (!planned) return std::vector<std::string>{planned.error().text()};
  return receive_check_limits(page, *planned);
}

std::optional<OfferExisting> destination_existing(const TicketView& ticket,
                                                  const std::optional<fs::path>& local) {
  if (!local) return std::nullopt;
  const fs::path target = *local / ticket.file_name;
  if (ticket.set) {
    // Whatever has the set's name counts as Folder, even a plain file.
    if (exists_following_links(target)) return OfferExisting::Folder;
  } else if (ticket.direction == "download") {
    // The part file is asked about first: when both it and the finished file are there, the answer
    // is Partial, which start_offer does not stop to ask about. A single-file upload reaches
    // neither test, since its `local` is the file to send and not a folder.
    if (exists_following_links(partial_file_paths(*local, ticket.file_name)[0])) return OfferExisting::Partial;
    if (exists_following_links(target)) return OfferExisting::File;
  }
  return std::nullopt;
}

namespace {

// These fields describe a check against one particular destination, so they go whenever it
// changes. With `clash` gone, start_offer can ask again about a file at the new place.
void clear_server_copy_state(LinkOffer& offer) {
  offer.clash.reset();
  offer.compare.reset();
  offer.progress.reset();
  offer.starting = false;
}

}  // namespace

void check_offer_destination(LinkOffer& offer) {
  clear_server_copy_state(offer);
  offer.existing = destination_existing(offer.ticket, offer.local);
}

void set_offer_destination(AppState& state, uint64_t offer_id, const fs::path& path) {
  std::optional<TicketView> ticket;
  {
    const std::lock_guard lock(state.lock);
    if (const LinkOffer* offer = find_offer(state, offer_id)) ticket = offer->ticket;
  }
  if (ticket) {
    // The statuses are read without the lock; the offer is found again by id.
    const std::optional<OfferExisting> existing = destination_existing(*ticket, path);
    const std::lock_guard lock(state.lock);
    if (LinkOffer* offer = find_offer(state, offer_id)) {
      // Path, cleared check and finding change in one hold, so no reader under the lock sees the
      // new folder with the old folder's answer.
      offer->local = path;
      clear_server_copy_state(*offer);
      offer->existing = existing;
    }
  }
  publish_jobs(state);
}

bool same_ticket_place(const TicketView& a, const TicketView& b) {
  if (!equals_ascii_nocase(a.host, b.host)) return false;
  if (a.direction != b.direction || a.remote_path != b.remote_path || a.set != b.set) return false;
  // A single file that grew from 10 to 12 bytes is still the same place; a set whose size or file
  // count changed is not.
  return !a.set || (a.size == b.size && a.file_count == b.file_count);
}

}  // namespace tarlume
