#include "desktop/shell/gtk_shell.h"

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/json_write.h"
#include "base/thread.h"
#include "desktop/shell/call_arguments.h"
#include "desktop/shell/drop_target.h"
#include "desktop/shell/page_events.h"
#include "desktop/shell/page_scheme.h"
#include "desktop/shell/window_config.h"

namespace tarlume {

namespace {

struct Window {
  std::string label;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  std::string page;  // loaded once, by load_page
  bool page_asked = false;
};

struct LoopState {
  ShellStart start;
  std::thread::id main_thread;
  std::vector<Window> windows;  // main thread only
  ManagedState managed;

  // Whether posted work can still run; cleared once the loop has stopped.
  std::atomic<bool> accepting{true};
  std::mutex mu;
  std::condition_variable stopped_cv;  // waiters of post_and_wait, at the stop
  std::optional<int> exit_code;        // guarded by mu
  bool loop_running = false;           // guarded by mu
  bool quit_asked = false;             // guarded by mu
  std::deque<std::function<void()>> queue;  // posted from other threads, guarded by mu
};

// Never destroyed: released threads may post to it while the process ends.
LoopState& shell() {
  static LoopState* const s = new LoopState();
  return *s;
}


bool is_app_page(std::string_view uri) {
  return uri.size() > kPageOrigin.size() && uri.starts_with(kPageOrigin) && uri[kPageOrigin.size()] == '/';
}

// Runs what other threads posted, in order, on the main thread.
gboolean drain_posted(gpointer) {
  LoopState& s = shell();
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(s.mu);
      if (s.queue.empty()) break;
      fn = std::move(s.queue.front());
      s.queue.pop_front();
    }
    if (s.accepting.load()) fn();
  }
  return G_SOURCE_REMOVE;
}

// The page is only ever the app's own: a navigation elsewhere and every new window
// are refused.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (uri != nullptr && is_app_page(uri)) {
      webkit_policy_decision_use(decision);
    } else {
      webkit_policy_decision_ignore(decision);
      if (shell().start.on_refused) shell().start.on_refused(uri != nullptr ? uri : "");
    }
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    webkit_policy_decision_ignore(decision);
    if (shell().start.on_refused) shell().start.on_refused(uri != nullptr ? uri : "");
    return TRUE;
  }
  return FALSE;  // responses: WebKit's own handling
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// The view's first load starts the web process and sets up the display's rendering in
// this process, tens of milliseconds of the main thread: a window being shown is mapped
// before that, a hidden one loads once set-up is done.
void load_page(Window& w) {
  if (w.page_asked) return;
  w.page_asked = true;
  webkit_web_view_load_uri(w.view, w.page.c_str());
}

gboolean load_pages(gpointer) {
  for (Window& w : shell().windows) load_page(w);
  return G_SOURCE_REMOVE;
}

// After the events already queued (the first draw among them).
gboolean on_first_map(GtkWidget*, GdkEvent*, gpointer) {
  g_idle_add(load_pages, nullptr);
  return FALSE;
}

// The close is always stopped: the application lives on in the background until it is
// quit, and the close handler hides the window.
gboolean on_delete(GtkWidget* window, GdkEvent*, gpointer) {
  if (shell().start.on_close) {
    shell().start.on_close();
  } else {
    gtk_widget_hide(window);
  }
  return TRUE;
}

void make_main_window(const ShellStart& start) {
  const WindowConfig& config = start.context.main_window;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  const std::string title(config.title);
  gtk_window_set_title(GTK_WINDOW(window), title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), config.width, config.height);
  GdkGeometry geometry{};
  geometry.min_width = config.min_width;
  geometry.min_height = config.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  if (start.context.icon != nullptr) {
    GdkPixbuf* icon = gdk_pixbuf_new_from_data(start.context.icon->data(), GDK_COLORSPACE_RGB, TRUE, 8, kIconSide,
                                               kIconSide, kIconSide * 4, nullptr, nullptr);
    gtk_window_set_icon(GTK_WINDOW(window), icon);
    g_object_unref(icon);
  }
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), nullptr);

  WebKitWebContext* context = webkit_web_context_new();
  register_page_scheme(context, start.context.page_files, start.context.content_policy);
  const gboolean driven = start.automation && start.automation(context) ? TRUE : FALSE;
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            content, "is-controlled-by-automation", driven, nullptr));
  g_object_unref(content);
  g_object_unref(context);
  WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
  webkit_settings_set_enable_developer_extras(settings, start.developer_extras);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, start.developer_extras);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
  attach_command_bridge(WEBKIT_WEB_VIEW(view), start.dispatch);
  attach_drop_target(WEBKIT_WEB_VIEW(view));

  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show(view);  // the window itself stays hidden until shown
  std::string page = std::string(kPageOrigin) + "/" +
                     (start.start_path.empty() ? std::string(config.page) : start.start_path);
  shell().windows.push_back({std::string(config.label), GTK_WINDOW(window), WEBKIT_WEB_VIEW(view), std::move(page)});
  g_signal_connect(window, "map-event", G_CALLBACK(on_first_map), nullptr);
}

gboolean run_setup(gpointer) {
  LoopState& s = shell();
  if (s.start.setup) s.start.setup();
  {
    std::lock_guard lock(s.mu);
    if (s.quit_asked) return G_SOURCE_REMOVE;
  }
  // A window that set-up showed loads its page once mapped.
  for (Window& w : s.windows) {
    if (!gtk_widget_get_visible(GTK_WIDGET(w.window))) load_page(w);
  }
  return G_SOURCE_REMOVE;
}

}  // namespace

bool on_main_thread() { return std::this_thread::get_id() == shell().main_thread; }

void shell_run(ShellStart start) {
  LoopState& s = shell();
  s.main_thread = std::this_thread::get_id();
  // The name the desktop shows for the program (the pickers' title bars, say), not the
  // executable's file name.
  g_set_application_name(std::string(kProductName).c_str());
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fputs("Tarlume Desktop could not start: cannot open the display\n", stderr);
    std::fflush(stderr);
    _exit(101);
  }
  s.start = std::move(start);
  make_main_window(s.start);
  g_idle_add_full(G_PRIORITY_DEFAULT, run_setup, nullptr, nullptr);
  bool quit_early = false;
  {
    std::lock_guard lock(s.mu);
    s.loop_running = true;
    quit_early = s.quit_asked;
  }
  if (!quit_early) gtk_main();
  int code = 0;
  {
    std::lock_guard lock(s.mu);
    s.loop_running = false;
    s.accepting.store(false);
    code = s.exit_code.value_or(0);
  }
  s.stopped_cv.notify_all();
  if (s.start.on_exit) s.start.on_exit();
  // Those still running are let go with the process; those that ended are joined.
  (void)join_ended_released_threads();
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(code);
}

void post(std::function<void()> fn) {
  if (!shell().accepting.load()) return;
  if (on_main_thread()) {
    fn();
    return;
  }
  post_soon(std::move(fn));
}

void post_soon(std::function<void()> fn) {
  LoopState& s = shell();
  if (!s.accepting.load()) return;
  // Handed over under our own lock (which the thread sanitizer sees, unlike the main
  // context's), and drained on the main thread; the idle source is attached from here,
  // never run here, so no other thread ever runs GTK calls itself.
  bool wake = false;
  {
    std::lock_guard lock(s.mu);
    wake = s.queue.empty();
    s.queue.push_back(std::move(fn));
  }
  if (wake) g_idle_add_full(G_PRIORITY_DEFAULT, drain_posted, nullptr, nullptr);
}

void post_and_wait(std::function<void()> fn) {
  LoopState& s = shell();
  if (on_main_thread()) {
    if (s.accepting.load()) fn();
    return;
  }
  struct Done {
    bool done = false;  // guarded by shell().mu
  };
  auto done = std::make_shared<Done>();
  post([fn = std::move(fn), done] {
    fn();
    {
      std::lock_guard lock(shell().mu);
      done->done = true;
    }
    shell().stopped_cv.notify_all();
  });
  std::unique_lock lock(s.mu);
  s.stopped_cv.wait(lock, [&] { return done->done || !s.accepting.load(); });
}

void shell_exit(int code) {
  LoopState& s = shell();
  bool running = false;
  {
    std::lock_guard lock(s.mu);
    if (!s.exit_code) s.exit_code = code;
    s.quit_asked = true;
    running = s.loop_running;
  }
  if (!running) return;  // shell_run sees quit_asked before it would start the loop
  post([] {
    if (gtk_main_level() > 0) gtk_main_quit();
  });
}

ManagedState& managed_state() { return shell().managed; }

GtkWindow* shell_window(std::string_view label) {
  for (const Window& w : shell().windows) {
    if (w.label == label) return w.window;
  }
  return nullptr;
}

WebKitWebView* shell_web_view(std::string_view label) {
  for (const Window& w : shell().windows) {
    if (w.label == label) return w.view;
  }
  return nullptr;
}

bool show_window(std::string_view label) {
  GtkWindow* window = shell_window(label);
  if (window == nullptr) return false;
  gtk_widget_show(GTK_WIDGET(window));
  gtk_window_present(window);
  return true;
}

void emit_event(std::string_view name, std::string_view payload_json) {
  // The name and the payload travel as the call's arguments, never inside script text;
  // a text that is not UTF-8 gets no arguments and so nothing is sent.
  std::string_view payload = payload_json.empty() ? "null" : payload_json;
  // WebKit carries a text with one character beyond ASCII in two bytes a character all
  // through, which doubles a snapshot's way to the page: the page gets those as escapes.
  std::string ascii;
  if (json::ascii_prefix(payload) != payload.size()) {
    if (!json::append_ascii_json(ascii, payload)) return;
    payload = ascii;
  }
  GVariant* arguments = CallArguments().text("name", name).text("payload", payload).finish();
  if (arguments == nullptr) return;
  const std::string_view body = page_event_call_body();
  for (const Window& w : shell().windows) {
    const char* uri = webkit_web_view_get_uri(w.view);
    if (uri == nullptr || !is_app_page(uri)) continue;
    webkit_web_view_call_async_javascript_function(w.view, body.data(), static_cast<gssize>(body.size()), arguments,
                                                   nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  g_variant_unref(arguments);
}

}  // namespace tarlume
