#include "desktop/shell/automation.h"

#include <webkit2/webkit2.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/file_io.h"
#include "desktop/shell/gtk_shell.h"
#include "desktop/shell/window_config.h"

namespace tarlume {

namespace {

// The session's every browsing context is the main view. WebKit refuses a view that
// was not built for automation, so shell_run builds it so when allow_automation ran.
WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer) {
  WebKitWebView* view = shell_web_view(kMainWindow.label);
  if (view == nullptr) return nullptr;
  // A hidden window has nothing on screen for a screenshot or a click to reach.
  (void)show_window(kMainWindow.label);
  // The session closes its windows as it ends: the program then quits, exit handler
  // and all, instead of living on beside a driver that has let it go.
  static bool once = false;
  if (!once) {
    once = true;
    g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer) { shell_exit(0); }), nullptr);
  }
  return view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
  // The name a session's capabilities report as the browser's.
  WebKitApplicationInfo* info = webkit_application_info_new();
  const std::string name(kExecutableName);
  webkit_application_info_set_name(info, name.c_str());
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), nullptr);
}

}  // namespace

bool started_for_automation() {
  const std::optional<std::string> all = read_small_file("/proc/self/cmdline");
  if (!all) return false;
  std::string_view rest(*all);
  // argv[0] is the program's name, never one of its arguments.
  const size_t first = rest.find('\0');
  if (first == std::string_view::npos) return false;
  rest.remove_prefix(first + 1);
  while (!rest.empty()) {
    const size_t end = rest.find('\0');
    const std::string_view arg = rest.substr(0, end);
    if (arg == "--automation") return true;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return false;
}

bool allow_automation(WebKitWebContext* context) {
  webkit_web_context_set_automation_allowed(context, TRUE);
  g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), nullptr);
  return true;
}

}  // namespace tarlume
