/*
 * Brings the main window up through a step given to post, and hides it directly, so only showing
 * may be asked for from another thread.
 */
#include "desktop/shell/main_window.h"

#include <gtk/gtk.h>

#include "desktop/shell/gtk_shell.h"
#include "desktop/shell/window_config.h"

namespace tarlume {

void show_main_window() {
  post([] {
    GtkWindow* window = shell_window(kMainWindow.label);
    if (window == nullptr) return;
    gtk_window_deiconify(window);
    gtk_widget_show(GTK_WIDGET(window));
    gtk_window_present(window);
  });
}

void hide_main_window() {
  if (GtkWindow* window = shell_window(kMainWindow.label)) gtk_widget_hide(GTK_WIDGET(window));
}

}  // namespace tarlume
