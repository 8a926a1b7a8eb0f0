/*
 * Carries events from any thread to the main one: emit and emit_state push into a shared outbox,
 * and a push that answers true posts drain. Drain takes the waiting batch and delivers each event
 * to the native listeners of its name, then to the page. The mutex guards the listener list and
 * its ids, not the outbox.
 */
#include "desktop/shell/page_events.h"

#include <mutex>
#include <utility>
#include <vector>

#include "desktop/app/event_outbox.h"
#include "desktop/shell/command_bridge.h"
#include "desktop/shell/gtk_shell.h"

namespace tarlume {

namespace {

struct Listener {
  uint64_t id;
  std::string name;
  NativeListener fn;
};

struct Events {
  EventOutbox outbox;
  std::mutex mu;
  std::vector<Listener> listeners;  // guarded by mu; a handful
  uint64_t next_id = 1;             // guarded by mu
};

// Never destroyed: released threads may emit while the process ends.
Events& events() {
  static Events* const e = new Events();
  return *e;
}

void deliver(const std::string& name, std::string payload) {
  // Callbacks are copied and run after the lock is released, so a listener may itself call
  // listen_native or unlisten_native without deadlock. One removed meanwhile can still get this
  // event.
  std::vector<NativeListener> called;
  {
    const std::lock_guard lock(events().mu);
    for (const Listener& l : events().listeners) {
      if (l.name == name) called.push_back(l.fn);
    }
  }
  if (called.empty()) {
    emit_event(name, payload);
    return;
  }
  // One shared copy of the text serves every listener and then the page.
  const auto shared = std::make_shared<const std::string>(std::move(payload));
  for (const NativeListener& fn : called) fn(shared);
  emit_event(name, *shared);
}

void drain() {
  EventOutbox::Batch batch = events().outbox.take();
  for (EventOutbox::Event& e : batch.events) deliver(e.name, std::move(e.payload));
  // The snapshot goes last, after the other events of its batch.
  if (batch.state) deliver(std::string(kStateEvent), std::move(*batch.state));
}

}  // namespace

void emit(std::string_view name, std::string payload) {
  if (events().outbox.push(std::string(name), std::move(payload))) post(drain);
}

void emit_state(uint64_t serial, std::string payload) {
  if (events().outbox.push_state(serial, std::move(payload))) post(drain);
}

uint64_t listen_native(std::string name, NativeListener listener) {
  const std::lock_guard lock(events().mu);
  const uint64_t id = events().next_id++;
  events().listeners.push_back({id, std::move(name), std::move(listener)});
  return id;
}

void unlisten_native(uint64_t id) {
  const std::lock_guard lock(events().mu);
  std::erase_if(events().listeners, [id](const Listener& l) { return l.id == id; });
}

std::string_view page_event_call_body() {
  static const std::string body = "const entry = window." + std::string(kBridgeEmit) +
                                  "; if (typeof entry === 'function') entry(name, payload);";
  return body;
}

}  // namespace tarlume
