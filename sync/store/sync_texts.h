// The two short texts of sync: a time stamp that can stand in a file name, and a size.
#pragma once

#include <cstdint>
#include <string>

namespace tarlume {

// `unix_secs` in UTC as "YYYY-MM-DD HH-MM-SS", every number zero-padded, no colon or
// slash ("2026-01-02 03-04-05"); a time before 1970 stamps as 1970-01-01 00-00-00.
// Fails: never. Thread: any.
std::string format_now_stamp(int64_t unix_secs);

// The sync side's size text (the records' format_size; engine/util's format_size is the
// progress line's, with other units). 1024-based: below 1024 "<n> B"; else KB, MB, GB,
// TB (at most), one decimal below 100, none from 100 up ("1.5 KB", "150 KB"; 2^50 gives
// "1024 TB"). Fails: never. Thread: any.
std::string format_sync_size(uint64_t bytes);

}  // namespace tarlume
