#include "desktop/shell/command_bridge.h"

#include <jsc/jsc.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <memory>
#include <utility>

#include "base/error.h"
#include "base/json_write.h"
#include "desktop/shell/gtk_shell.h"
#include "desktop/shell/window_config.h"

namespace tarlume {

std::string unknown_command_text(std::string_view command) {
  return "There is no command named " + std::string(command) + ".";
}

BridgeDispatch unknown_command_dispatch() {
  return [](const std::string& name, json::Value, BridgeReply reply) {
    reply(CommandAnswer::refuse(unknown_command_text(name)));
  };
}

Result<BridgeMessage> read_bridge_message(std::string_view text) {
  TL_ASSIGN(json::Value value, json::parse(text));
  json::Value::Object* members = value.as_object();
  if (members == nullptr || members->size() != 2) return Error::msg("not a command message");
  json::Value* cmd = nullptr;
  json::Value* args = nullptr;
  for (json::Member& m : *members) {
    if (m.key == "cmd" && cmd == nullptr) {
      cmd = &m.value;
    } else if (m.key == "args" && args == nullptr) {
      args = &m.value;
    }
  }
  const std::string* name = cmd != nullptr ? cmd->as_string() : nullptr;
  if (name == nullptr || args == nullptr || args->as_object() == nullptr) return Error::msg("not a command message");
  BridgeMessage out;
  out.command = *name;
  out.args = std::move(*args);
  return out;
}

std::string answer_envelope(const CommandAnswer& answer) {
  std::string out;
  if (answer.ok) {
    // One allocation and one copy of what may be a snapshot of megabytes.
    constexpr std::string_view kHead = "{\"ok\":true,\"value\":";
    const std::string_view value = answer.text.empty() ? std::string_view("null") : std::string_view(answer.text);
    out.reserve(kHead.size() + value.size() + 1);
    out += kHead;
    out += value;
    out += '}';
  } else {
    out += "{\"ok\":false,\"error\":";
    json::append_quoted(out, answer.text);
    out += '}';
  }
  return out;
}

std::string bridge_script() {
  // The object is frozen and not writable, so page code cannot swap in its own invoke;
  // the event entry sits beside it, out of enumeration, for native code alone.
  std::string s = R"js((() => {
  "use strict";
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.HANDLER;
  if (!handler) return;
  const post = handler.postMessage.bind(handler);
  const listeners = new Map();
  const dropHandlers = new Set();
  const text = (e) => (typeof e === "string" ? e : String(e && e.message ? e.message : e));
  const invoke = (cmd, args) => {
    let message;
    try {
      message = JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject(text(e));
    }
    return post(message).then(
      (reply) => {
        const answer = JSON.parse(reply);
        if (answer.ok) return answer.value;
        throw answer.error;
      },
      (e) => { throw text(e); });
  };
  const listen = (name, h) => {
    const key = String(name);
    if (!listeners.has(key)) listeners.set(key, new Set());
    listeners.get(key).add(h);
    return Promise.resolve(() => { listeners.get(key).delete(h); });
  };
  const onDragDropEvent = (h) => {
    dropHandlers.add(h);
    return Promise.resolve(() => { dropHandlers.delete(h); });
  };
  // The payload comes as JSON text, read only when someone listens.
  const emit = (name, text) => {
    const set = name === "drag-drop" ? dropHandlers : listeners.get(name);
    if (!set || set.size === 0) return;
    const payload = JSON.parse(text);
    for (const h of Array.from(set)) {
      try { h({ event: name, payload }); } catch (e) { console.error(e); }
    }
  };
  Object.defineProperty(window, "OBJECT", {
    value: Object.freeze({ invoke, listen, onDragDropEvent }),
    writable: false, configurable: false, enumerable: false });
  Object.defineProperty(window, "OBJECT_EMIT", {
    value: emit, writable: false, configurable: false, enumerable: false });
})();
)js";
  auto replace = [&s](std::string_view from, std::string_view to) {
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
      s.replace(at, from.size(), to);
    }
  };
  replace("OBJECT_EMIT", kBridgeEmit);
  replace("OBJECT", kBridgeObject);
  replace("HANDLER", kBridgeHandler);
  return s;
}

namespace {

bool shows_app_page(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  if (uri == nullptr) return false;
  const std::string_view at(uri);
  return at.size() > kPageOrigin.size() && at.starts_with(kPageOrigin) && at[kPageOrigin.size()] == '/';
}

struct Bridge {
  WebKitWebView* view = nullptr;  // weak: the bridge lives as long as the view's manager
  BridgeDispatch dispatch;
};

// One reply the page waits for; holds the reply object and its script context until
// the answer comes, from whatever thread.
struct Pending {
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* context = nullptr;
  ~Pending() {
    if (reply != nullptr) webkit_script_message_reply_unref(reply);
    if (context != nullptr) g_object_unref(context);
  }
};

void answer_page(const std::shared_ptr<Pending>& pending, CommandAnswer answer) {
  // Handed over as bytes of a known length, which the engine turns into a string at a
  // third of the cost of a C string: a large table's snapshot runs to megabytes. The
  // bytes own the text, whatever holds on to them.
  auto text = std::make_unique<std::string>(answer_envelope(answer));
  GBytes* bytes = g_bytes_new_with_free_func(text->data(), text->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, text.get());
  text.release();  // the bytes' own now
  JSCValue* value = jsc_value_new_string_from_bytes(pending->context, bytes);
  g_bytes_unref(bytes);
  webkit_script_message_reply_return_value(pending->reply, value);
  g_object_unref(value);
}

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
  auto* bridge = static_cast<Bridge*>(data);
  // The last holder may be a command's own thread: the WebKit objects are let go on the
  // main thread all the same.
  std::shared_ptr<Pending> pending(new Pending(), [](Pending* p) { post([p] { delete p; }); });
  pending->reply = webkit_script_message_reply_ref(reply);
  pending->context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)));
  if (!shows_app_page(bridge->view)) {
    answer_page(pending, CommandAnswer::refuse(std::string(kBridgeForeignPage)));
    return TRUE;
  }
  Result<BridgeMessage> read = Error::msg("not a command message");
  if (jsc_value_is_string(message)) {
    char* text = jsc_value_to_string(message);
    read = read_bridge_message(text);
    g_free(text);
  }
  if (!read.ok()) {
    answer_page(pending, CommandAnswer::refuse(std::string(kBridgeArgumentError)));
    return TRUE;
  }
  // Answered once, on the main thread, whichever thread the command ends on.
  auto once = std::make_shared<std::atomic<bool>>(false);
  BridgeReply answer = [pending, once](CommandAnswer a) {
    if (once->exchange(true)) return;
    post([pending, a = std::move(a)]() mutable { answer_page(pending, std::move(a)); });
  };
  bridge->dispatch(read->command, std::move(read->args), std::move(answer));
  return TRUE;
}

}  // namespace

void attach_command_bridge(WebKitWebView* view, BridgeDispatch dispatch) {
  WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(view);
  const std::string allow = std::string(kPageOrigin) + "/*";
  const char* allow_list[] = {allow.c_str(), nullptr};
  const std::string source = bridge_script();
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);

  auto* bridge = new Bridge{view, dispatch ? std::move(dispatch) : unknown_command_dispatch()};
  const std::string signal = "script-message-with-reply-received::" + std::string(kBridgeHandler);
  g_signal_connect_data(manager, signal.c_str(), G_CALLBACK(on_message), bridge,
                        [](gpointer p, GClosure*) { delete static_cast<Bridge*>(p); }, GConnectFlags{});
  const std::string handler(kBridgeHandler);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, handler.c_str(), nullptr);
}

}  // namespace tarlume
