// The fault loop of every store: one save run once per step that a fault can fail
// (each open, write, fsync and rename in turn, with the errno a disk gives there), and
// what a failed save must leave behind.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/save_faults.h"

namespace tarlume::test {

// The errno each step fails with in the loop: what a full disk, a failing disk or a
// folder turned read-only gives there.
inline int loop_errno(SaveStep step) {
  switch (step) {
    case SaveStep::kOpen: return EACCES;
    case SaveStep::kWrite: return ENOSPC;
    case SaveStep::kFsync: return EIO;
    case SaveStep::kRename: return EIO;
  }
  return EIO;
}

// Runs `save` with the Nth step of each kind failing, for every N that the save
// reaches, and calls `check` after each failed run (the fault still in force, so the
// check may look at it); `reset` before each run puts the files back as the test
// wants them. Answers how many runs failed a step, so that a test can require that the
// save has steps of every kind at all.
inline size_t for_each_save_fault(const std::function<void()>& reset, const std::function<void()>& save,
                                  const std::function<void(const SaveFault&)>& check) {
  size_t runs = 0;
  for (const SaveStep step : kSaveSteps) {
    // Bounded: a save takes a handful of steps of each kind.
    for (uint32_t nth = 1; nth <= 16; ++nth) {
      if (reset) reset();
      const SaveFault fault{step, nth, loop_errno(step)};
      const SaveFaults faults(fault);
      save();
      if (!faults.fired()) break;
      ++runs;
      SCOPED_TRACE(std::string(save_step_name(step)) + " #" + std::to_string(nth));
      check(fault);
    }
  }
  return runs;
}

// Names in `folder` that a save leaves only while it runs (a ".tmp" in the name).
inline std::vector<std::string> temporaries_in(const std::filesystem::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find(".tmp") != std::string::npos) out.push_back(name);
  }
  return out;
}

}  // namespace tarlume::test
