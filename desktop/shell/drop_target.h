// Files and folders dragged onto the web view reach the page as its drag-and-drop
// events ("drag-drop": {"type": "enter"|"over"|"drop"|"leave", "paths": [...]}) and
// never as the page's own drop: WebKit's drag handling on the view is stopped.
//
//   first motion ─ ask the text/uri-list data ─ data ─ enter {paths}
//   later motions ─ over            leave ─ idle ─ leave (unless a drop came first)
//   drop ─ ask the data ─ data ─ drop {paths} ─ finish
//
// GTK sends "drag-leave" just before "drag-drop", so a leave is held back to an idle
// turn and forgotten when a drop follows it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

typedef struct _WebKitWebView WebKitWebView;

namespace tarlume {

inline constexpr std::string_view kDragDropEvent = "drag-drop";

// The absolute paths of the file: URIs in `uris` (g_filename_from_uri), in order;
// other URIs and paths that are not UTF-8 text (the page could not name them) are left
// out. Fails: never. Thread: any.
std::vector<std::string> dropped_paths(const std::vector<std::string>& uris);

// The event's payload: {"type": type} with "paths" for enter and drop. Fails: never.
// Thread: any.
std::string drag_drop_payload(std::string_view type, const std::vector<std::string>* paths);

// Takes over the drags onto `view`. Fails: never. Thread: main, once per view.
void attach_drop_target(WebKitWebView* view);

}  // namespace tarlume
