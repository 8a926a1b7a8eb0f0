// Keeps a link offer: a transfer the user has opened but not started (a download or
// single-file upload waiting for Start, a folder upload gathering what to send, a send
// to a receive page), with the files and folders chosen for it, and the object the
// snapshot writes for it.
//
// Offers live in the offer list of the application state, behind its one lock, and are
// never stored on disk: they end when dismissed, when they become a job, or with the
// program. The snapshot writes the first fields below (to `receive`) in their order;
// the rest are kept in memory only, and so is the receive page's upload token.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_write.h"
#include "desktop/jobs/job_record.h"
#include "desktop/jobs/receive_record.h"
#include "desktop/jobs/ticket_view.h"

namespace tarlume {

// One file or folder chosen for a folder upload or a receive page.
struct OfferItem {
  std::filesystem::path path;  // as chosen
  std::string name;            // its last component, lossy UTF-8; empty when it has none
  bool folder = false;         // a folder, following links; false when it cannot be read
  uint64_t size = 0;           // bytes of the files listed under it
  uint64_t files = 0;          // files listed under it
  bool operator==(const OfferItem&) const = default;
};

// Writes the item as an object: "path", "name", "folder", "size", "files".
// Fails: a path that is not UTF-8 fails the writer's text (kPathNotUtf8). Thread: the
// writer's.
void json_write(json::Writer& w, const OfferItem& item);

// What already lies at an offer's destination. Words "folder", "file", "partial".
enum class OfferExisting : uint8_t { Folder, File, Partial };
std::span<const std::string_view> json_enum_names(OfferExisting);

// How far the check of the server's copy against the local file has come: asked or
// running (set when Start is pressed), then its answer. Words "ask", "checking",
// "different", "disabled", "unavailable", "not-stored", "unknown".
enum class OfferCompare : uint8_t { Ask, Checking, Different, Disabled, Unavailable, NotStored, Unknown };
std::span<const std::string_view> json_enum_names(OfferCompare);

struct LinkOffer {
  uint64_t id = 0;  // from the counter that offers and jobs share; the page names it so
  TicketView ticket;
  // Downloads: the folder to save into; single-file uploads: the file to send (none
  // until chosen). None for folder uploads and receive pages unless carried over.
  std::optional<std::filesystem::path> local;
  bool first_time = false;             // the ticket's host was not among the known hosts
  std::optional<uint64_t> continues;   // the paused or failed job this link continues
  bool resuming = false;               // the link asked to resume a stopped transfer
  std::optional<OfferExisting> existing;  // none: nothing there, or no destination
  std::optional<FileClash> clash;         // the file already there, as the page shows it
  std::optional<OfferCompare> compare;
  std::optional<std::string> progress;  // the server-copy check's progress sentence
  bool starting = false;                // Start pressed while that check runs
  std::vector<OfferItem> items;         // in the order chosen
  uint64_t total = 0;                   // sum of the items' sizes
  uint64_t file_count = 0;              // files listed under all items
  std::optional<Receive> receive;       // a send to a receive page, with its upload token

  // In memory only.
  std::string ticket_text;           // the compact link text, copied into the job
  std::optional<std::string> again;  // the page that hands out a new link
  bool identical = false;            // the server's copy equals the local file
  bool replace_existing = false;     // the job replaces the file of the same name remotely
  bool operator==(const LinkOffer&) const = default;
};

// Writes the offer as the snapshot's object: "id", "ticket", "local", "firstTime",
// "continues", "resuming", "existing", "clash", "compare", "progress", "starting",
// "items", "total", "fileCount", "receive", in this order, null for an absent value;
// never the in-memory fields or the upload token.
// Fails: a `local` or item path that is not UTF-8 fails the writer's text
// (kPathNotUtf8). Thread: the writer's.
void json_write(json::Writer& w, const LinkOffer& offer);

}  // namespace tarlume
