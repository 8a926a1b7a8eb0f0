// Asks an upload ticket's server how it placed the files that arrived: which ones it
// stored under another name because a different file of that name got there first.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fields.h"
#include "base/result.h"
#include "base/clock.h"
#include "version/server_client.h"

namespace tarlume {

// A file the server stored under another name; each text empty when missing.
struct Renamed {
  std::string path;      // as it was sent
  std::string saved_as;  // where the server put it
  bool operator==(const Renamed&) const = default;
};
void json_fields(json::Fields& f, Renamed& r);

// Answers that say "still placing" before the question is given up, and the pause after
// each of them.
inline constexpr int kPlacedTries = 10;
inline constexpr uint64_t kPlacedPauseNs = 1'000'000'000;

// POSTs {} to the ticket's placed with a 5 s limit and returns "renamed" in the server's
// order. While the answer says "placing", waits 1 s and asks again; after the tenth such
// answer (and its wait) gives an empty list. A 404 gives an empty list too.
// Fails: describe_request_error's Unreached; the reply's Refused (other than 404) or
// Mismatch; not_understood for a 2xx body it cannot read. Thread: any; blocks.
Result<std::vector<Renamed>> ticket_placed(const ServerClient& client, std::string_view secret,
                                           const WaitClock& clock = WaitClock::system());

}  // namespace tarlume
