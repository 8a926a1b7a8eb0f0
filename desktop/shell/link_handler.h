// The link handler of the window: registers tarlume:// links with the desktop (a
// Desktop Entry in the user's applications folder, made the scheme's default handler
// through GIO, which writes mimeapps.list), knows the links this start came with, and
// hands every link opened while the program runs to its listeners as the in-process
// event "deep-link://new-url" with a one-element list. A link the desktop opens while
// the program runs starts the program again, and the single-instance guard brings it
// here (on_second_instance).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "desktop/jobs/app_state.h"
#include "desktop/link/link_router.h"

namespace tarlume {

// Where the entry goes: $XDG_DATA_HOME/applications/<app id>.desktop when XDG_DATA_HOME
// is an absolute path, else under $HOME/.local/share; empty when neither is known.
// Fails: never. Thread: any.
std::filesystem::path link_handler_entry_path();

// The entry that starts `exe` with the opened link as its one argument (its Exec
// quoted so that any path stays one argument) for x-scheme-handler/tarlume, hidden
// from menus. Fails: never. Thread: any.
std::string link_handler_entry(const std::filesystem::path& exe);

// Writes the entry (replacing it whole) and makes it the scheme's default handler;
// when the entry holds that text already and mimeapps.list names it first as the
// default, changes nothing.
// Fails: "no folder for the link handler's entry" when link_handler_entry_path is empty;
// the write's failure; GIO's message. Thread: main.
Status register_link_scheme(const std::filesystem::path& exe);

// The links the handler holds: the "tarlume:" addresses among this start's arguments
// after the program, then those opened since. Fails: never (an unreadable argument
// list gives none of its own). Thread: main.
std::vector<std::string> current_links();

// Calls `listener` with the payload of every "deep-link://new-url" from now on.
// Fails: never. Thread: main.
void listen_for_new_links(std::function<void(const std::string& payload)> listener);

// Takes `address` as a current link and sends "deep-link://new-url" with it to the
// listeners. Fails: never. Thread: main.
void open_in_link_handler(const std::string& address);

// The router's seams in the window: page events, showing the main window and the link
// handler, each run on the main thread (posted there when called from another).
// Fails: never. Thread: any.
LinkRouterSeams window_link_seams();

// The link set-up of a start, in order: registration (a failure is written to standard
// error as "tarlume-desktop: could not register tarlume:// links: <reason>"), the
// listener (deep_link_listener), the current links routed, the first link argument
// routed. Fails: never. Thread: main.
void set_up_links(const LinkApp& app, const std::filesystem::path& exe);

// Serves the second launches that the single-instance guard's socket (passed by the
// entry) receives: each is routed on the main thread (startup id set on the main
// window, then on_second_instance) before its launcher is answered. Nothing when no
// socket was passed. Fails: the server's thread cannot start. Thread: main, once.
Status serve_second_launches(const LinkApp& app);

}  // namespace tarlume
