// A service of the test's own on the session bus (the one dbus-run-session gives the
// test and the program): it owns a name, serves one object with the interface given as
// introspection XML, records every method call with its sender and answers each with
// the test's reply (an empty tuple without one). Its own thread runs its own main
// context, so the program's calls are served while the test waits.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/thread.h"
#include "tests/desktop/window/window_fixture.h"

namespace tarlume::test {

struct BusCall {
  std::string sender;
  std::string method;
  std::string args;  // g_variant_print of the parameters
  std::vector<std::string> strings;  // the top-level string and string-array arguments
};

class BusService {
 public:
  // Answers a call with a new GVariant tuple, or null for an empty one.
  using Reply = std::function<GVariant*(const BusCall&)>;
  // Answers a property read, or null for none.
  using Property = std::function<GVariant*(const std::string& name)>;

  BusService(std::string name, std::string path, std::string xml, Reply reply = {}, Property property = {})
      : name_(std::move(name)), path_(std::move(path)), xml_(std::move(xml)), reply_(std::move(reply)),
        property_(std::move(property)) {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    Result<Thread<void>> t = spawn_thread("tarlume-bus", [this] { run(); });
    if (!t.ok()) {
      state_ = State::Failed;
      return;
    }
    thread_.emplace(std::move(*t));
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::milliseconds(kWindowWaitMs), [this] { return state_ != State::Starting; });
  }
  ~BusService() {
    g_main_context_invoke(context_, +[](gpointer loop) -> gboolean {
      g_main_loop_quit(static_cast<GMainLoop*>(loop));
      return G_SOURCE_REMOVE;
    }, loop_);
    if (thread_) (void)thread_->join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  BusService(const BusService&) = delete;
  BusService& operator=(const BusService&) = delete;

  // Whether the name is ours on the bus.
  bool owned() {
    std::lock_guard lock(mu_);
    return state_ == State::Owned;
  }
  // Waits (bounded) until `n` calls of `method` came; all calls so far of it.
  std::vector<BusCall> wait_calls(const std::string& method, size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::milliseconds(kWindowWaitMs), [&] { return count_locked(method) >= n; });
    return of_locked(method);
  }
  std::vector<BusCall> calls(const std::string& method) {
    std::lock_guard lock(mu_);
    return of_locked(method);
  }

 private:
  enum class State { Starting, Owned, Failed };

  size_t count_locked(const std::string& method) { return of_locked(method).size(); }
  std::vector<BusCall> of_locked(const std::string& method) {
    std::vector<BusCall> out;
    for (const BusCall& c : calls_) {
      if (c.method == method) out.push_back(c);
    }
    return out;
  }
  void set_state(State s) {
    std::lock_guard lock(mu_);
    if (state_ == State::Starting) state_ = s;
    cv_.notify_all();
  }

  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<BusService*>(data);
    BusCall call{sender != nullptr ? sender : "", method, "", {}};
    gchar* printed = g_variant_print(params, FALSE);
    call.args = printed;
    g_free(printed);
    for (gsize i = 0; i < g_variant_n_children(params); ++i) {
      GVariant* child = g_variant_get_child_value(params, i);
      if (g_variant_is_of_type(child, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(child, G_VARIANT_TYPE_OBJECT_PATH)) {
        call.strings.emplace_back(g_variant_get_string(child, nullptr));
      } else if (g_variant_is_of_type(child, G_VARIANT_TYPE_STRING_ARRAY)) {
        gsize n = 0;
        const gchar** items = g_variant_get_strv(child, &n);
        for (gsize k = 0; k < n; ++k) call.strings.emplace_back(items[k]);
        g_free(items);
      }
      g_variant_unref(child);
    }
    GVariant* answer = self->reply_ ? self->reply_(call) : nullptr;
    {
      std::lock_guard lock(self->mu_);
      self->calls_.push_back(std::move(call));
      self->cv_.notify_all();
    }
    g_dbus_method_invocation_return_value(invocation, answer);
  }
  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
                          gpointer data) {
    auto* self = static_cast<BusService*>(data);
    return self->property_ ? self->property_(property) : nullptr;
  }

  void run() {
    g_main_context_push_thread_default(context_);
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml_.c_str(), nullptr);
    if (bus == nullptr || node == nullptr || node->interfaces == nullptr) {
      set_state(State::Failed);
    } else {
      static const GDBusInterfaceVTable vtable = {on_call, on_get, nullptr, {}};
      const guint object =
          g_dbus_connection_register_object(bus, path_.c_str(), node->interfaces[0], &vtable, this, nullptr, nullptr);
      const guint owner = g_bus_own_name_on_connection(
          bus, name_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
          +[](GDBusConnection*, const gchar*, gpointer d) { static_cast<BusService*>(d)->set_state(State::Owned); },
          +[](GDBusConnection*, const gchar*, gpointer d) { static_cast<BusService*>(d)->set_state(State::Failed); },
          this, nullptr);
      g_main_loop_run(loop_);
      g_bus_unown_name(owner);
      g_dbus_connection_unregister_object(bus, object);
    }
    if (node != nullptr) g_dbus_node_info_unref(node);
    // The process's one session connection, shared with the test's own calls: kept.
    if (bus != nullptr) {
      g_dbus_connection_flush_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    g_main_context_pop_thread_default(context_);
  }

  std::string name_, path_, xml_;
  Reply reply_;
  Property property_;
  std::mutex mu_;
  std::condition_variable cv_;
  State state_ = State::Starting;  // guarded by mu_
  std::vector<BusCall> calls_;     // guarded by mu_
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::optional<Thread<void>> thread_;
};

}  // namespace tarlume::test
