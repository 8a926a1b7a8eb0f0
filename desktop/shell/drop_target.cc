/*
 * Turns GTK's drag signals on a web view into drag-drop events for the page, with file paths. The
 * first motion asks for the URI list, whose arrival in on_data sends "enter"; later motions send
 * "over"; a drop asks again and sends "drop" when its data comes. One Drag, shared by the
 * handlers, tells on_data which request it is answering. A leave is held back until idle, because
 * GTK signals one before a drop too.
 */
#include "desktop/shell/drop_target.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "base/json.h"
#include "base/json_write.h"
#include "desktop/shell/page_events.h"

namespace tarlume {

// Skips entries that are not file URIs, give no absolute path or decode to bytes that are not
// UTF-8, so the result may be shorter than uris, or empty.
std::vector<std::string> dropped_paths(const std::vector<std::string>& uris) {
  std::vector<std::string> out;
  for (const std::string& uri : uris) {
    gchar* path = g_filename_from_uri(uri.c_str(), nullptr, nullptr);
    if (path == nullptr) continue;
    std::string p(path);
    g_free(path);
    if (!p.empty() && p.front() == '/' && json::valid_utf8(p)) out.push_back(std::move(p));
  }
  return out;
}

std::string drag_drop_payload(std::string_view type, const std::vector<std::string>* paths) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.field("type", type);
  if (paths != nullptr) w.field("paths", *paths);
  w.end_object();
  (void)w.finish();
  return out;
}

namespace {

struct Drag {
  bool entered = false;      // enter sent for the drag under way
  bool asked = false;        // data asked for the enter, not yet come
  bool dropping = false;     // the drop's data is awaited
  // Set by on_leave; a motion with URIs or a drop that comes before the idle call clears it, and
  // send_leave then does nothing.
  bool leave_pending = false;
};

GdkAtom uri_list() { return gdk_atom_intern_static_string("text/uri-list"); }

bool offers_uris(GdkDragContext* context) {
  for (GList* t = gdk_drag_context_list_targets(context); t != nullptr; t = t->next) {
    if (GDK_POINTER_TO_ATOM(t->data) == uri_list()) return true;
  }
  return false;
}

gboolean send_leave(gpointer data) {
  auto* drag = static_cast<Drag*>(data);
  if (drag->leave_pending) {
    drag->leave_pending = false;
    drag->entered = false;
    drag->asked = false;
    emit(kDragDropEvent, drag_drop_payload("leave", nullptr));
  }
  return G_SOURCE_REMOVE;
}

gboolean on_motion(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer data) {
  auto* drag = static_cast<Drag*>(data);
  g_signal_stop_emission_by_name(widget, "drag-motion");
  if (!offers_uris(context)) {
    gdk_drag_status(context, GdkDragAction(0), time);
    return TRUE;
  }
  drag->leave_pending = false;
  // While the data is awaited neither branch runs, so no "over" goes out ahead of "enter".
  if (!drag->entered && !drag->asked) {
    drag->asked = true;
    gtk_drag_get_data(widget, context, uri_list(), time);
  } else if (drag->entered) {
    emit(kDragDropEvent, drag_drop_payload("over", nullptr));
  }
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  return TRUE;
}

void on_leave(GtkWidget* widget, GdkDragContext*, guint, gpointer data) {
  auto* drag = static_cast<Drag*>(data);
  g_signal_stop_emission_by_name(widget, "drag-leave");
  if (!drag->entered && !drag->asked) return;
  drag->leave_pending = true;
  g_idle_add(send_leave, drag);
}

gboolean on_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer data) {
  auto* drag = static_cast<Drag*>(data);
  g_signal_stop_emission_by_name(widget, "drag-drop");
  drag->leave_pending = false;
  if (!offers_uris(context)) {
    gtk_drag_finish(context, FALSE, FALSE, time);
    return TRUE;
  }
  drag->dropping = true;
  gtk_drag_get_data(widget, context, uri_list(), time);
  return TRUE;
}

void on_data(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* selection, guint, guint time,
             gpointer data) {
  auto* drag = static_cast<Drag*>(data);
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  std::vector<std::string> uris;
  // Null when the data holds no URIs: paths is then empty, yet the event is still sent and the
  // flags move on.
  if (gchar** list = gtk_selection_data_get_uris(selection)) {
    for (gchar** u = list; *u != nullptr; ++u) uris.emplace_back(*u);
    g_strfreev(list);
  }
  const std::vector<std::string> paths = dropped_paths(uris);
  // Tested first, as asked may still be set when a drop outruns the enter's data; the page then
  // gets "drop" without "enter".
  if (drag->dropping) {
    drag->dropping = false;
    drag->entered = false;
    drag->asked = false;
    emit(kDragDropEvent, drag_drop_payload("drop", &paths));
    // The drag ends only here, once the data is read; the FALSE tells the source not to delete
    // what it offered.
    gtk_drag_finish(context, TRUE, FALSE, time);
  } else if (drag->asked) {
    drag->asked = false;
    drag->entered = true;
    emit(kDragDropEvent, drag_drop_payload("enter", &paths));
  }
}

}  // namespace

// Handlers connected this way run before the widget's own class handlers for these signals, which
// is why stopping the emission keeps those from running.
void attach_drop_target(WebKitWebView* view) {
  auto* drag = new Drag();  // lives as long as the view: the main window's, the process
  GtkWidget* widget = GTK_WIDGET(view);
  g_signal_connect(widget, "drag-motion", G_CALLBACK(on_motion), drag);
  g_signal_connect(widget, "drag-leave", G_CALLBACK(on_leave), drag);
  g_signal_connect(widget, "drag-drop", G_CALLBACK(on_drop), drag);
  g_signal_connect(widget, "drag-data-received", G_CALLBACK(on_data), drag);
}

}  // namespace tarlume
