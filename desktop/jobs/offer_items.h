// Shapes a link offer before it starts: measures and adds the files and folders chosen
// for it, checks them against its receive page's limits, and sets and checks its
// destination; with the comparison that tells two tickets name the same place.
//
//   command thread: lock ─ copy the item paths ─ unlock
//                   ─ list and plan on disk (no lock) ─
//                   lock ─ find the offer again by id ─ change ─ unlock ─ publish
//
// An offer dismissed or started while its paths are listed is simply not found again.
// Every function that takes the AppState takes its lock itself (check_offer_destination
// excepted, which runs under it).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "desktop/jobs/app_state.h"
#include "desktop/jobs/link_offer.h"
#include "desktop/jobs/ticket_view.h"
#include "receive/api/ticket_types.h"

namespace tarlume {

// Said for an offer id that is no longer in the list.
inline constexpr std::string_view kOfferGoneSentence = "This link has already been used or dismissed.";
// Put before the listing's failure when chosen paths cannot be read.
inline constexpr std::string_view kCannotReadChosen = "Tarlume cannot read what was chosen";

// One measurement of a list of chosen paths: the items in the order given, the sum of
// their sizes and the number of files listed under all of them.
struct MeasuredItems {
  std::vector<OfferItem> items;
  uint64_t total = 0;
  uint64_t file_count = 0;
  bool operator==(const MeasuredItems&) const = default;
};

// Lists the paths as one tree and makes one item per path: its name (last component,
// lossy UTF-8, empty when none), whether it is a folder (following links; false when
// unreadable), and the size and count of the listed files whose first path segment is
// its name (the first item of that name). No paths give an empty measurement without
// listing anything. Fails: the listing's failure (tree_list_paths), whose text holds
// its causes. Thread: any, without the lock (it reads the disk).
Result<MeasuredItems> measure_chosen_paths(std::span<const std::filesystem::path> paths);

// The files a send of these paths carries, as (relative path, size) in listing order;
// none for no paths. Fails: "Tarlume cannot read what was chosen: " + the listing's
// failure. Thread: any, without the lock.
Result<std::vector<PlannedFile>> plan_chosen_files(std::span<const std::filesystem::path> paths);

// Adds chosen paths to a folder-upload or receive-page offer: a path with no name of its
// own (the root, ".", one ending in "..") and a path already chosen (compared component
// by component) are skipped silently; a path whose name is already chosen is refused.
// The new list is measured and re-checked without the lock, then replaces the offer's
// items, total and file count (and its page's problems). Answers the message, which is
// also made the notice line: "Tarlume cannot read what was chosen: <failure>" (the
// offer unchanged) or "Already chosen under the same name: <names>". Answers, without
// notice or publish, kOfferGoneSentence, "This link is for one file." or "The server
// is already checking what was chosen." (a receive page at "starting").
// Fails: never. Thread: any, without the lock.
std::optional<std::string> add_offer_items(AppState& state, uint64_t offer_id,
                                           std::span<const std::filesystem::path> paths);

// The receive page's problems with these paths (receive_check_limits of the planned
// files, empty when all fits, or only the planning's failure sentence); none when the
// offer is gone or has no receive page. Fails: never. Thread: any, without the lock.
std::optional<std::vector<std::string>> recheck_offer_items(AppState& state, uint64_t offer_id,
                                                            std::span<const std::filesystem::path> paths);

// What lies at the destination `local` of a ticket: a set gives "folder" when anything
// is at local/fileName; a download "partial" when its hidden part file is in `local`,
// else "file" when local/fileName exists; anything else, or no `local`, none. Reads at
// most two statuses (following links; an unreadable one counts as absent).
// Fails: never. Thread: any.
std::optional<OfferExisting> destination_existing(const TicketView& ticket,
                                                  const std::optional<std::filesystem::path>& local);

// Clears the server-copy state (clash, compare, progress, starting) and sets `existing`
// (destination_existing). Fails: never. Thread: any, holding the lock.
void check_offer_destination(LinkOffer& offer);

// Sets the offer's `local` and what lies there (read without the lock, the offer found
// again by id) and clears its server-copy state, then publishes, also when no offer has
// the id. Fails: never. Thread: any, without the lock.
void set_offer_destination(AppState& state, uint64_t offer_id, const std::filesystem::path& path);

// Whether two tickets name the same place: host equal without regard to ASCII case,
// direction and remote path byte for byte, `set` equal, and for sets size and file
// count equal. The web port and the file name do not count. Fails: never. Thread: any.
bool same_ticket_place(const TicketView& a, const TicketView& b);

// The first offer with the id, or null. Fails: never. Thread: any, holding the lock.
LinkOffer* find_offer(AppState& state, uint64_t offer_id);

}  // namespace tarlume
