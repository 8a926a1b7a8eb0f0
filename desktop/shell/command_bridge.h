// Carries the page's commands to native code and their answers back: a user script
// puts one global object on the app page (invoke, listen, onDragDropEvent), whose
// invoke posts the command as a JSON text to a script message handler with a reply;
// the bridge reads it strictly, hands it to the dispatch function and answers the
// page's promise on the main thread, a rejection always as a plain string.
//
//   page: __TARLUME__.invoke(cmd, args) ─ postMessage('{"cmd":..,"args":{..}}')
//   main: read_bridge_message ─ dispatch(cmd, args, reply) ─ ... reply(answer), any
//         thread ─ post ─ main: the promise resolves or rejects
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

typedef struct _WebKitWebView WebKitWebView;

namespace tarlume {

// The name of the global object on the page and of the script message handler.
inline constexpr std::string_view kBridgeObject = "__TARLUME__";
inline constexpr std::string_view kBridgeHandler = "tarlume";
// Where native code delivers events (emit_event); not on the global object itself.
inline constexpr std::string_view kBridgeEmit = "__TARLUME_EVENT__";

// The one place of the bridge's own refusal texts, until the command layer gives its
// own: a message that is not {command text, arguments object}, and a name no command
// has.
inline constexpr std::string_view kBridgeArgumentError = "This command's arguments could not be read.";
std::string unknown_command_text(std::string_view command);
// The answer to a page that is not the app's own.
inline constexpr std::string_view kBridgeForeignPage = "Commands are open only to Tarlume Desktop's own page.";

// The answer of one command: its JSON result, or the sentence it failed with.
struct CommandAnswer {
  bool ok = true;
  std::string text;  // ok: the result as JSON text ("null" for none); else the sentence

  static CommandAnswer value(std::string json) { return {true, std::move(json)}; }
  static CommandAnswer refuse(std::string sentence) { return {false, std::move(sentence)}; }
};

// Answers one command, once, from any thread.
using BridgeReply = std::function<void(CommandAnswer)>;
// Runs the command `name` with its arguments (a JSON object) and answers through
// `reply`, now or later. Called on the main thread.
using BridgeDispatch = std::function<void(const std::string& name, json::Value args, BridgeReply reply)>;

// A dispatch that refuses every command as unknown (unknown_command_text).
BridgeDispatch unknown_command_dispatch();

struct BridgeMessage {
  std::string command;
  json::Value args;  // always an object
};

// Reads one message of the page: a JSON object with "cmd" (text) and "args" (object),
// nothing else, each key once, nothing after it.
// Fails: the reader's failure for text that is not strict JSON; "not a command
// message" for any other shape. Thread: any.
Result<BridgeMessage> read_bridge_message(std::string_view text);

// The JSON text the page's script unwraps: {"ok":true,"value":<json>} or
// {"ok":false,"error":"<sentence>"}. A result is wrapped where it lies, not copied: a
// snapshot of a large table runs to megabytes. Fails: never. Thread: any.
std::string answer_envelope(const CommandAnswer& answer);

// The script that defines the global object, run at document start in the top frame of
// app pages only. Fails: never. Thread: any.
std::string bridge_script();

// Puts the bridge on `view`: the user script, the message handler and its dispatch.
// Messages from a view that does not show the app page are refused with
// kBridgeForeignPage and never dispatched. Fails: never. Thread: main, once per view.
void attach_command_bridge(WebKitWebView* view, BridgeDispatch dispatch);

}  // namespace tarlume
