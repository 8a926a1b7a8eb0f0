// Which files a ticket covers, whether a ticket still exists, and the mappings between
// the paths a server gives and local paths: every server-given path is turned into a
// target that stays inside the folder chosen for it, or refused.
//
//   GET .../files ──> Listing ──ticket_check_listed_path──> DownloadItem (target in base)
//   tree listing of a send ──ticket_pick_listed──────────> ChosenFile (local file)
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_fields.h"
#include "base/result.h"
#include "receive/api/bounds.h"
#include "receive/api/ticket_types.h"
#include "version/server_client.h"

namespace tarlume {

// One file of a listing: its path inside the ticket's root (parts joined with "/"), its
// size, and its modification time in nanoseconds since the Unix epoch (none when
// absent or null). The array form is [path, bytes, modified].
struct Listed {
  std::string path;
  uint64_t bytes = 0;
  std::optional<int64_t> modified;
  bool operator==(const Listed&) const = default;
};
void json_fields(json::Fields& f, Listed& l);

// The files of a listing. Read, they may cost no more than kListingMemoryBytes
// (listed_cost of each); past that the reading fails with ListingTooLarge.
struct ListedFiles : std::vector<Listed> {
  using std::vector<Listed>::vector;
};

// What one listed entry costs this program once read, downloaded or not: the estimate
// that kListingMemoryBytes bounds. Fails: never. Thread: any.
uint64_t listed_cost(const Listed& entry);

// A listing larger than this computer takes for one transfer.
class ListingTooLarge final : public Fault {
 public:
  std::string text() const override;
};

// The listing reply: {"files": [...]} in the server's order; "files" is required.
struct Listing {
  ListedFiles files;
  bool operator==(const Listing&) const = default;
};
void json_fields(json::Fields& f, Listing& l);

// Whether the server still serves a ticket: it does, it says the ticket no longer
// exists, it refuses this ticket's secret, it answered in a way that says none of
// these, or it did not answer at all.
enum class TicketCheck : uint8_t { Open, Gone, Unclear, Refused, Silent };

// GET .../files with the ticket header, time limit 30 s, the reply read as a Listing
// within kMaxListingReplyBytes of body and kListingMemoryBytes of entries.
// Fails: describe_request_error's Unreached when no reply came; the ticket reply
// errors (Refused, Mismatch) of an error status; ListingTooLarge ("this link lists more
// than one transfer can take on this computer; ask for a link to fewer files") for a
// reply past either bound; "<address> answered in a way this version does not
// understand" over the cause for a 2xx body that is not a Listing.
// Thread: any.
Result<Listing> ticket_list_files(const ServerClient& client, std::string_view secret);

// GET .../files with the ticket header, time limit 15 s, the body left unread: 2xx is
// Open, 410 Gone, 404 Gone when the server's version lists "ticket-https" (it knows the
// request, so the 404 is about the ticket) and Unclear otherwise, 401 and 403 Refused;
// every other status is Unclear, and no reply Silent.
// Fails: never. Thread: any.
TicketCheck ticket_still_open(const ServerClient& client, std::string_view secret);

// The local file of `item` (such as "Photos/2020/a.jpg") among the paths chosen for a
// send: the first chosen path whose file name (its last plain component, read as text
// with invalid UTF-8 as U+FFFD) equals the item's first part byte for byte, with the
// item's further parts appended as components. A path without a plain last component
// ("/", "a/..") never matches. Nothing when no chosen path matches, and nothing when a
// further part is empty, "." or "..", or the item holds a NUL byte: server-given items
// reach this too, and their parts must not climb out of the chosen path.
// Fails: never. Thread: any.
std::optional<std::filesystem::path> ticket_match_chosen(std::span<const std::filesystem::path> chosen,
                                                         std::string_view item);

// ticket_match_chosen for each file of a send (path and size, as the tree listing of
// the chosen paths gives them), in order; sizes are not kept.
// Fails: "cannot find <path> among what was chosen" for the first file without a match.
// Thread: any.
Result<std::vector<ChosenFile>> ticket_pick_listed(std::span<const std::pair<std::string, uint64_t>> files,
                                                   std::span<const std::filesystem::path> chosen);

// The download items of a listing, in its order: each listed path split at every "/"
// must consist of plain names only: no empty piece, ".", ".." or NUL byte, and none of
// the engine's own state names (is_engine_state_name: a name ending in ".tarlume-part"
// alone or with ".resume" or ".seed", ".tarlume-index", ".tarlume-held", each also with
// ".tmp"), which could overwrite a part file, its records or the held copies of another
// download ("docs/.a.tarlume-part" is the part file of "docs/a"). The target is
// base/<path> with each piece through sanitize_path_piece (and refused as well when a
// piece then bears a state name, or when an earlier entry got the same local path); with
// `hold` and something already at that target (a stat that follows links succeeds), it
// is held/<that path> instead. Nothing is created on disk.
// Fails: "the server listed a file as <path>" over "not a name inside the folder" or
// "another listed file gets the same name here" for the first refused entry; nothing is
// returned for the others. Thread: any.
Result<std::vector<DownloadItem>> ticket_check_listed_path(std::span<const Listed> listed,
                                                           const std::filesystem::path& base,
                                                           const std::filesystem::path& held, bool hold);

}  // namespace tarlume

namespace tarlume::json {

// A list of Listed held to kListingMemoryBytes as it is read.
template <>
struct Decode<ListedFiles> {
  static Status text(Parser& p, ListedFiles& out);
  static Status value(const Value& v, ListedFiles& out);
};

}  // namespace tarlume::json
