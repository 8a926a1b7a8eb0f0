// Test builds only (the test window module compiles this file; the product's does not):
// lets a WebDriver session drive the main window. WebKitWebDriver starts the program
// with the argument "--automation" and an inspector address in its environment; such a
// start makes the main view's context accept the driver's automation session, makes the
// main view one that a session may drive (WebKit fixes that when the view is built), and
// answers every request of the session for a browsing context with that view, shown:
// the program has one window, and the driver sees it as the page a user sees. When the
// session closes that view (as it does when it ends; so would the page's own
// window.close()), a driven program quits through its exit instead of hiding the window.
//
//   driver ─ inspector socket ─ context "automation-started" ─ session
//   session "create-web-view" ─ the main view (shown) ─ scripts, screenshots, input
#pragma once

typedef struct _WebKitWebContext WebKitWebContext;

namespace tarlume {

// Whether this process was started for a driver: "--automation" is one of its
// arguments (after the program's name). Fails: never (false when the arguments cannot
// be read). Thread: any.
bool started_for_automation();

// For ShellStart::automation: allows automation on `context` and answers its sessions
// with the main window's view; always true (the main view is to be built for driving).
// Fails: never. Thread: main, before the main view is built.
bool allow_automation(WebKitWebContext* context);

}  // namespace tarlume
