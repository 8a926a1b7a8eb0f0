// Carries the large files of a sync pass through transfer worker processes, which the
// window application supplies; the folder engine sees only this interface.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "sync/remote/sync_remote.h"

namespace tarlume {

// The sync client hands a file here when the server marked its ticket fast and it has
// at least kCarrierMinBytes; it returns what the carrier returns, unchanged.
// Fails (both): an Error whose root is a SyncError, its kind as the carrier decides.
// Thread: the pass's transfer thread; each call returns only when its worker is gone.
class SyncCarrier {
 public:
  virtual ~SyncCarrier() = default;

  // Sends `local` with the ticket `ticket` (the reply's text; `origin` is the sync
  // server's, for a carrier that wants it): the stored file's BLAKE3 in lower-case hex,
  // or none when the transfer's stop flag ended it first.
  virtual Result<std::optional<std::string>> carry_upload(std::string_view origin, std::string_view ticket,
                                                          const std::filesystem::path& local,
                                                          const SyncTransfer& transfer) = 0;
  // Fetches the ticket's file whole to `destination`: true when it is there, false when
  // the stop flag ended it first. `expected_size` is the listing's size.
  virtual Result<bool> carry_download(std::string_view origin, std::string_view ticket,
                                      const std::filesystem::path& destination, uint64_t expected_size,
                                      const SyncTransfer& transfer) = 0;
};

}  // namespace tarlume
