// The counts of one checksum check of a folder, and their one JSON form.
#pragma once

#include <cstdint>
#include <string>

#include "base/json_write.h"

namespace tarlume {

struct CheckResult {
  uint64_t files_checked = 0;      // matching + waiting + not_compared + mismatches
  uint64_t mismatches = 0;         // damaged_here + damaged_on_server + different
  uint64_t matching = 0;           // local hash equals the server's
  uint64_t waiting = 0;            // differ in an ordinary way, or the next pass moves them anyway
  uint64_t damaged_here = 0;       // findings recorded, by kind
  uint64_t damaged_on_server = 0;
  uint64_t different = 0;
  uint64_t not_compared = 0;       // no server checksum yet, or the local copy unreadable
  bool operator==(const CheckResult&) const = default;
};

// One object, every key present, keys in ascending byte order: "damagedHere",
// "damagedOnServer", "different", "filesChecked", "matching", "mismatches",
// "notCompared", "waiting". Fails: never. Thread: any.
void json_write(json::Writer& w, const CheckResult& r);

}  // namespace tarlume
