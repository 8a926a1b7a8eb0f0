// Sends events to the page and to native listeners, from any thread: each is posted to
// the main thread through the event outbox (snapshots coalesced to the newest, the rest
// in emit order) and handed to the page's event entry as a function call whose
// arguments carry the name and the JSON text, never as script text built around them.
//
//   any thread:  emit / emit_state ─ outbox ─ (first) post(drain)
//   main thread: drain ─ take ─ native listeners, then every app page:
//                call_async_javascript_function("...(name, payload)", {name, payload}),
//                the page's bridge reading the text only for an event it listens to
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tarlume {

// Queues the event `name` with the JSON text `payload` ("state" replaces a snapshot
// still waiting). Fails: never (a page that is not there gets nothing). Thread: any.
void emit(std::string_view name, std::string payload);

// Queues snapshot `serial`, dropped when one numbered as high waits or was delivered
// (EventOutbox). Fails: never. Thread: any.
void emit_state(uint64_t serial, std::string payload);

// Calls `listener` with the payload of every event `name` delivered from now on, on
// the main thread, before the page gets it; the listener may keep the text, shared
// rather than copied (a snapshot runs to megabytes). Answers its number for
// unlisten_native. Fails: never. Thread: any.
using NativeListener = std::function<void(const std::shared_ptr<const std::string>& payload)>;
uint64_t listen_native(std::string name, NativeListener listener);
void unlisten_native(uint64_t id);

// The script body that hands `name` and `payload` (its call's arguments) to the page's
// event entry; exposed for the tests. Fails: never. Thread: any.
std::string_view page_event_call_body();

}  // namespace tarlume
