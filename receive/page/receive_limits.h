// Checks the files chosen for a send against a receive page's limits (types, file count,
// bytes of one send, room left) and says in plain sentences what breaks them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "receive/page/receive_page.h"

namespace tarlume {

// At most one sentence per limit, in the order types, count, bytes of one send, room;
// empty when every limit holds or nothing is chosen. A limit equal to what is chosen
// holds. A file's type is "." and what follows the last dot of its name (the text after
// the last "/"), A-Z lowered; empty for a name without a dot or whose only dot leads.
// Types are compared byte for byte with the page's entries as written.
// Fails: never. Thread: any.
std::vector<std::string> receive_check_limits(const SendInfo& page, std::span<const PlannedFile> files);

// A byte count in decimal units: "999 bytes", "1.5 KB", "10 KB", "2000 PB". One decimal
// below 10 when the value is more than 0.05 from its nearest whole number, else the
// whole number (halves away from zero).
// Fails: never. Thread: any.
std::string format_size_decimal(uint64_t bytes);

}  // namespace tarlume
