// Sizes that the requests of the ticket and receive-page API share.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarlume {

// The largest JSON reply body a request reads; a larger one is refused rather than held
// in memory.
inline constexpr uint64_t kMaxJsonReplyBytes = uint64_t{256} << 20;

// A listing's reply body is read up to this many bytes, and what its entries will cost
// once read (the entry, the download item and file made of it, each holding copies of
// the path) is held to kListingMemoryBytes, estimated per entry as kListedEntryBytes
// and kListedPathCopies bytes per byte of its path: without such a bound a reply costs
// about 88 times its size.
inline constexpr uint64_t kMaxListingReplyBytes = uint64_t{64} << 20;
inline constexpr uint64_t kListingMemoryBytes = uint64_t{512} << 20;
inline constexpr uint64_t kListedEntryBytes = 1024;
inline constexpr uint64_t kListedPathCopies = 12;

// The part of a ranged reply's error body that is gathered to read it: an error reply is
// a short JSON record, and a body range requests stream is never held whole.
inline constexpr uint64_t kMaxErrorBodyBytes = uint64_t{64} << 10;

// The longest server's message kept from an error reply, in bytes: enough for any
// sentence meant for a person, and short enough for a line and an outcome.
inline constexpr size_t kMaxServerMessageBytes = 512;

// The largest upload part held whole in memory while it is sent; the server chooses
// the part size, so a larger one is hashed and then streamed from the file instead.
inline constexpr uint64_t kMaxHeldPartBytes = uint64_t{64} << 20;

// Files shorter than this, on either side, are moved whole, never compared: the delta
// of a download and of an upload share it.
inline constexpr uint64_t kSmallestDeltaFile = uint64_t{8} << 20;

}  // namespace tarlume
