// Carries the large files of a sync pass through transfer worker processes, which the
// window application supplies; the folder engine sees only this interface.
#pragma once

namespace tarlume {

class SyncCarrier {
 public:
  virtual ~SyncCarrier() = default;
};

}  // namespace tarlume
