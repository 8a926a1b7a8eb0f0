// The two records a transfer worker and the process that starts it exchange: the job,
// read once from the worker's standard input, and the outcome, one line on its standard
// output. Both are compact JSON with every key always written, in a fixed order; both
// readers skip unknown keys, refuse a key given twice and take the array form too.
//
//   {"ticket":"…","local":"/home/a/in","to":null,"items":[],"skip":[],"max_rate_bps":0,
//    "lanes":0,"transport":"auto","continuing":false,"carried_bps":0,"hold":false,
//    "lists":null}
//   {"ok":true,"verified":true,"blake3":"af13…","bytes":9000,"resumed_bytes":0,
//    "reused_bytes":0,"seconds":1.5,"error":null,"no_answer":false}
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fields.h"
#include "base/result.h"

namespace tarlume {

// One attempt of a transfer, as the worker is given it.
struct WorkerJob {
  std::string ticket;                     // the ticket text as the link carried it
  std::filesystem::path local;            // arrival folder, or the one file sent
  std::optional<std::filesystem::path> to;  // full target of a received single file
  std::vector<std::filesystem::path> items;  // chosen paths of a set sent (version 2)
  std::vector<std::string> skip;          // paths inside the sent set to leave out
  uint64_t max_rate_bps = 0;              // bits per second; 0: no limit given
  uint64_t lanes = 0;                     // 0: the worker chooses
  std::string transport = "auto";         // "auto", "udp", "tcp", "https"; others: fast route
  bool continuing = false;                // give a silent server 90 s before "no answer"
  uint64_t carried_bps = 0;               // what earlier attempts carried; 0: unknown
  bool hold = false;                      // keep a taken place; the new file goes aside
  std::optional<std::filesystem::path> lists;  // chunk-list cache folder; none: no cache

  // The job read from one JSON text, absent optional keys filled with their defaults.
  // Fails: "the job is not readable" over the JSON reader's fault (for an empty text
  // "EOF while parsing a value at line 1 column 0"; "missing field `ticket`";
  // "duplicate field `lanes`"). Thread: any.
  static Result<WorkerJob> read(std::string_view text);

  // The job read from `fd` to its end, as read(text). Fails: "no job given" over the
  // system's read error or "stream did not contain valid UTF-8"; read(text)'s failures.
  // Thread: any; reads the descriptor to its end.
  static Result<WorkerJob> read_from(int fd);

  // The job on standard input: read_from(0). Fails: as read_from. Thread: the worker's.
  static Result<WorkerJob> read_standard_input();

  // The compact JSON text, keys in the order of the fields above.
  // Fails: "the path <path> is not valid UTF-8" (shown lossily) for a path of local, to,
  // items or lists that JSON cannot carry. Thread: any.
  Result<std::string> write() const;

  bool operator==(const WorkerJob&) const = default;
};

// How one attempt ended, as the worker reports it.
struct Outcome {
  bool ok = false;
  std::optional<bool> verified;      // end-to-end check; none when there was none
  std::optional<std::string> blake3;  // whole-file BLAKE3, lower-case hex, when known
  uint64_t bytes = 0;                // bytes of the file handled, resumed ones included
  uint64_t resumed_bytes = 0;        // already in place from an earlier attempt
  uint64_t reused_bytes = 0;         // found reusable by the delta preparation
  double seconds = 0;
  std::optional<std::string> error;  // one line for the user; none on success
  bool no_answer = false;            // failed before anything arrived, not from the far side

  // The record read from one line. Fails: the JSON reader's fault ("missing field
  // `seconds`", "trailing characters at line 1 column 5"). Thread: any.
  static Result<Outcome> read(std::string_view line);

  // The compact JSON text and a line feed; `seconds` that is not finite is written
  // as 0. Fails: never. Thread: any.
  std::string line() const;

  // Writes line() on `fd` (standard output unless told) in one locked write; a failure
  // to write is ignored. Answers the exit status: 0 when ok, else 1.
  // Fails: never. Thread: any.
  int write(int fd = 1) const;

  bool operator==(const Outcome&) const = default;
};
void json_fields(json::Fields& f, Outcome& o);

// The outcome of an attempt that failed before it began: not ok, every count 0,
// `error` the given text. Fails: never. Thread: any.
Outcome failure_outcome(std::string error);

// The outcome in a worker's whole standard output: the first line (split at "\n", a
// "\r" ending a line dropped with it) that Outcome::read takes; the other lines are
// ignored. None when no line reads or the output is not valid UTF-8.
// Fails: never. Thread: any.
std::optional<Outcome> find_outcome(std::string_view output);

// The exit status of a worker whose outcome this is: 0 when ok, else 1.
// Fails: never. Thread: any.
inline int exit_status(const Outcome& o) { return o.ok ? 0 : 1; }

}  // namespace tarlume
