// Keeps one send to one receive page as its offer or job holds it: the page's
// description, how far the send has come, why the chosen files do not fit, the server's
// receipt, the page's origin and, in memory only, the upload token; with its reader and
// the "receive" entry that transfers.json and the snapshot write.
//
// Read as the stored records are (keys in any order, unknown keys skipped at every level
// and not written back, a key twice refused, null only where a value may be absent) or
// as an array of the values in key order that holds at least `send` and `stage`.
// Written with every key, in order, null for an absent value; never the token.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fields.h"
#include "base/result.h"
#include "receive/page/receive_page.h"

namespace tarlume {

// The stage words the desktop writes; a stored word it does not know is kept as it is.
inline constexpr std::string_view kReceiveOpening = "opening";
inline constexpr std::string_view kReceiveReady = "ready";
inline constexpr std::string_view kReceiveStarting = "starting";
inline constexpr std::string_view kReceiveSending = "sending";
inline constexpr std::string_view kReceiveFinishing = "finishing";
inline constexpr std::string_view kReceiveScanning = "scanning";
inline constexpr std::string_view kReceiveDone = "done";

struct Receive {
  SendInfo send;                          // as the server gave it
  std::string stage;                      // one of the stage words above, or a stored one
  std::vector<std::string> problems;      // why the chosen files cannot go; empty: they fit
  std::optional<Receipt> receipt;         // once the server has taken the files in
  std::string origin;                     // "https://host[:port]" of the page's server
  std::optional<std::string> upload_token;  // no key: never read, never written
  bool operator==(const Receive&) const = default;
};

// The record's keys: "send", "stage" (both required), "problems", "receipt" (null:
// none), "origin". Reading through it clears the upload token.
void json_fields(json::Fields& f, Receive& r);

// The value of a job's "receive" key: none for null, else the record.
// Fails: with the reader's texts ("missing field `stage`", "invalid length 1, expected
// struct Receive with 5 elements", "duplicate field `name`", ...), which are never shown.
// Thread: any.
Result<std::optional<Receive>> read_receive(std::string_view text);

// Writes "receive" and null or the record into the object the writer has open, in the
// writer's layout: the indented one of transfers.json (between "waitingForLink" and
// "clashes") or the compact one of the snapshot (a job's entry after "waitingForLink", an
// offer's after "fileCount").
// Fails: never. Thread: the writer's.
void write_receive_entry(json::Writer& w, const std::optional<Receive>& receive);

}  // namespace tarlume
