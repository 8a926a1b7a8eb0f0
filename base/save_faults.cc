/*
 * Counts save steps by kind and makes one chosen step fail. Making the guard resets the counters
 * and publishes the shared state through an atomic pointer; each step then compares its own number
 * with the fault's. Destroying the guard clears the pointer, which ends the counting.
 */
#include "base/save_faults.h"

#include <atomic>

#include "base/fatal.h"

namespace tarlume {
namespace {

struct FaultState {
  SaveFault fault;
  std::atomic<uint32_t> seen[4] = {};
  std::atomic<bool> fired{false};
};

// The fault in force, or null: a save outside the tests pays one load.
std::atomic<FaultState*> g_state{nullptr};

// Static storage, so a thread that loaded the pointer just before the guard went away still reads
// a live object.
FaultState& own_state() {
  static FaultState state;
  return state;
}

size_t index_of(SaveStep step) { return static_cast<size_t>(step); }

}  // namespace

const char* save_step_name(SaveStep step) {
  switch (step) {
    case SaveStep::kOpen: return "open";
    case SaveStep::kWrite: return "write";
    case SaveStep::kFsync: return "fsync";
    case SaveStep::kRename: return "rename";
  }
  return "step";
}

int save_fault_at(SaveStep step) {
  FaultState* state = g_state.load(std::memory_order_acquire);
  if (state == nullptr) return 0;
  // With nth = 2, the first step of the kind counts 1 and goes on, the second fails, and the third
  // passes again.
  const uint32_t nth = state->seen[index_of(step)].fetch_add(1, std::memory_order_relaxed) + 1;
  if (step != state->fault.step || nth != state->fault.nth) return 0;
  state->fired.store(true, std::memory_order_relaxed);
  return state->fault.error;
}

SaveFaults::SaveFaults(SaveFault fault) {
  if (g_state.load(std::memory_order_relaxed) != nullptr) fatal("SaveFaults: one fault at a time");
  FaultState& state = own_state();
  state.fault = fault;
  for (auto& s : state.seen) s.store(0, std::memory_order_relaxed);
  state.fired.store(false, std::memory_order_relaxed);
  // Release pairs with the acquire load in save_fault_at, so a step that sees the pointer also
  // sees the plain `fault`.
  g_state.store(&state, std::memory_order_release);
}

SaveFaults::~SaveFaults() { g_state.store(nullptr, std::memory_order_release); }

bool SaveFaults::fired() const { return own_state().fired.load(std::memory_order_relaxed); }

uint32_t SaveFaults::seen(SaveStep step) const {
  return own_state().seen[index_of(step)].load(std::memory_order_relaxed);
}

}  // namespace tarlume
