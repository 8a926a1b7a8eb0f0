// The summary of a transfer ticket that offers and jobs carry and the window shows: where
// the server is, which way the data goes, what is moved and under which name it lands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_fields.h"
#include "engine/ticket/ticket.h"

namespace tarlume {

struct TicketView {
  std::string host;         // split_server_address's host: trimmed, no port, IPv6 brackets kept
  uint16_t web_port = 0;    // its port; 0 for 443
  std::string direction;    // "download" or "upload"
  std::string remote_path;  // n, unchanged
  std::string file_name;    // the local name the files land under
  uint64_t size = 0;        // b; 0 (not known) when b is more than any file can hold
  bool folder = false;      // a version-2 upload: into a server folder
  std::string root_name;
  uint64_t start_by = 0;    // Unix seconds; 0: no limit
  bool set = false;         // a version-2 download: several files
  uint64_t file_count = 0;
  uint64_t resume_hours = 0;
  bool operator==(const TicketView&) const = default;
};

// The view of a ticket. The file name of a version-2 download (a set) is
// sanitize_file_name of n ("Tarlume files" when nothing is left of it); of a one-file
// download, ticket_file_label of n (the name the worker writes, "transfer" when n ends
// in no plain name); of an upload, the last "/"-separated segment of n once trailing
// "/" are removed. A size over 2^63 - 1, which no file or stream can have, is left 0.
// Fails: never. Thread: any.
TicketView ticket_view(const Ticket& t);

// The view of a ticket text a server issued, when it is an upload to `server`'s host
// (in any case) and web port; none for anything else (unreadable, a download, another
// host or port), which must not be opened. Fails: never. Thread: any.
std::optional<TicketView> upload_ticket_to(std::string_view issued, const TicketView& server);

// The stored record, written in its key order ("host", "webPort", "direction",
// "remotePath", "fileName", "size", "folder", "rootName", "startBy", "set", "fileCount",
// "resumeHours"), leaving out "webPort" when it is 0 or 443; the snapshot and
// transfers.json write it alike. Read with "host", "direction", "remotePath",
// "fileName" and "size" required, the rest empty when missing; errors name
// "struct TicketView". Fails: the reader's texts, never shown. Thread: any.
void json_fields(json::Fields& f, TicketView& view);

}  // namespace tarlume
