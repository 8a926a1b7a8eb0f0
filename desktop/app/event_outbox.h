// Holds the events on their way to the page until the main thread delivers them: every
// event in the order it was emitted, except "state", which waits in one slot where a
// newer snapshot replaces an older one, so a burst of snapshots costs one delivery.
//
//   any thread:  push / push_state ─ lock ─ queue or slot ─ unlock ─ (first) wake the main
//   main thread: take ─ lock ─ the queue and the slot, emptied ─ unlock ─ deliver
//
// Snapshots are numbered under the AppState lock as they are copied, but written and
// pushed on the publishing threads, so they can arrive here out of order: one numbered
// no higher than the one waiting or the one delivered last is dropped.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarlume {

inline constexpr std::string_view kStateEvent = "state";

class EventOutbox {
 public:
  struct Event {
    std::string name;
    std::string payload;  // JSON text
  };
  struct Batch {
    std::vector<Event> events;          // in emit order
    std::optional<std::string> state;   // the newest snapshot, when one waited
  };

  // Queues the event ("state" goes to the slot, replacing whatever waits there).
  // Answers true when the caller must wake the main thread for one take: the outbox
  // was empty and no wake was pending. Fails: never. Thread: any.
  bool push(std::string name, std::string payload);

  // Puts snapshot `serial` into the slot, unless one with a number as high waits there
  // or was taken already; answers as push (false for a dropped one). Fails: never.
  // Thread: any.
  bool push_state(uint64_t serial, std::string payload);

  // Empties the outbox; the slot's number counts as delivered from now on. Fails:
  // never. Thread: the main (the one delivering).
  Batch take();

 private:
  bool woken_locked();

  std::mutex mu_;
  std::vector<Event> events_;        // guarded by mu_
  std::optional<std::string> state_;  // guarded by mu_
  uint64_t state_serial_ = 0;         // of the slot's view, or of the last taken one
  bool wake_pending_ = false;         // a take is scheduled and has not run yet
};

}  // namespace tarlume
