// The seam through which tests make one step of a whole-file save or a placement fail
// (the Nth open, write, fsync or rename, with a chosen errno), to reach the failure
// paths of every store. The product never sets a fault.
#pragma once

#include <cerrno>
#include <cstdint>

namespace tarlume {

// The steps of base/atomic_file that a fault can hit. kOpen: the temporary's creation
// and the folder's open for its flush; kFsync: the file's flush and the folder's;
// kRename: the rename over the file and every placement.
enum class SaveStep : uint8_t { kOpen, kWrite, kFsync, kRename };
inline constexpr SaveStep kSaveSteps[] = {SaveStep::kOpen, SaveStep::kWrite, SaveStep::kFsync, SaveStep::kRename};

// "open", "write", "fsync" or "rename", for a test's messages. Fails: never. Thread: any.
const char* save_step_name(SaveStep step);

struct SaveFault {
  SaveStep step = SaveStep::kWrite;
  uint32_t nth = 1;  // the nth step of this kind from the fault's making fails; 1: the next
  int error = EIO;   // the errno it fails with (ENOSPC, EIO, EACCES, ...)
};

// Counts one step of kind `step` and answers the errno it must fail with, or 0 to go
// on. Called by base/atomic_file just before the system call. Fails: never. Thread: any.
int save_fault_at(SaveStep step);

// Puts `fault` in force for the whole process while it lives: the store under test may
// save on a thread of its own (a job's runner, the checksum list's writer). One at a
// time. Thread: made and destroyed on one thread; counted from any.
class SaveFaults {
 public:
  explicit SaveFaults(SaveFault fault);
  SaveFaults(const SaveFaults&) = delete;
  SaveFaults& operator=(const SaveFaults&) = delete;
  ~SaveFaults();

  // Whether the fault has struck: a loop over nth stops at the first one that did not,
  // since the save had fewer steps of that kind.
  bool fired() const;
  // Steps of kind `step` taken since the fault was made, the failed one included.
  uint32_t seen(SaveStep step) const;
};

}  // namespace tarlume
