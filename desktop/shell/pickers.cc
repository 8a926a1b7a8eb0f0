/*
 * Turns an asynchronous GTK file dialog into a call that blocks. pick makes a promise, posts
 * open_chooser to the main thread and waits on the future. open_chooser either answers at once,
 * from a scripted answerer or with nothing when no dialog can be made, or hands the promise on to
 * on_response. The promise has one owner at each step, and whoever ends the path sets it, which
 * wakes the waiting thread.
 */
#include "desktop/shell/pickers.h"

#include <gtk/gtk.h>

#include <future>
#include <memory>
#include <utility>

#include "desktop/shell/gtk_shell.h"
#include "desktop/shell/window_config.h"

namespace tarlume {

namespace fs = std::filesystem;

namespace {

using Answer = std::promise<std::vector<fs::path>>;

// Allocated on first use and not deleted, so the slot stays valid even while static objects are
// destroyed at exit.
PickerAnswerer& answerer() {
  static PickerAnswerer* const a = new PickerAnswerer();
  return *a;
}

// Takes back the promise that open_chooser released into `data`, so it must run once per chooser.
// A response other than accept leaves the list empty, which callers read as a cancel.
void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<Answer> answer(static_cast<Answer*>(data));
  std::vector<fs::path> out;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(dialog));
    for (GSList* f = files; f != nullptr; f = f->next) {
      // GIO gives null for an entry with no local path; such an entry is skipped.
      if (gchar* path = g_file_get_path(G_FILE(f->data))) {
        out.emplace_back(path);
        g_free(path);
      }
    }
    g_slist_free_full(files, g_object_unref);
  }
  answer->set_value(std::move(out));
  // Drops the reference that gtk_file_chooser_native_new gave open_chooser, which keeps the dialog
  // alive until it has answered.
  g_object_unref(dialog);
}

void open_chooser(const PickerRequest& request, std::unique_ptr<Answer> answer) {
  if (answerer()) {
    answer->set_value(answerer()(request));
    return;
  }
  const bool folders = request.kind == PickerRequest::Kind::Folder || request.kind == PickerRequest::Kind::Folders;
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      nullptr, shell_window(kMainWindow.label),
      folders ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  if (chooser == nullptr) {
    answer->set_value({});
    return;
  }
  // Folder or file mode and single or multiple choice are set apart: Kind::Folders gets the folder
  // action above and multiple choice here.
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), request.kind == PickerRequest::Kind::Files ||
                                                                      request.kind == PickerRequest::Kind::Folders);
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(chooser), TRUE);
  if (request.filter) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, request.filter->name.c_str());
    for (const std::string& ext : request.filter->extensions) {
      // Extensions come without their dot: "zip" becomes "*.zip".
      const std::string pattern = "*." + ext;
      gtk_file_filter_add_pattern(filter, pattern.c_str());
    }
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);  // takes the floating ref
  }
  g_signal_connect(chooser, "response", G_CALLBACK(on_response), answer.release());
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

}  // namespace

std::vector<fs::path> pick(const PickerRequest& request) {
  if (on_main_thread()) return {};
  auto answer = std::make_unique<Answer>();
  std::future<std::vector<fs::path>> chosen = answer->get_future();
  // Posted work that never runs (the loop has stopped) drops the promise, which
  // answers the wait as broken: a cancel.
  post([request, answer = std::shared_ptr<Answer>(std::move(answer))]() mutable {
    // A shared_ptr cannot give up its object, so the promise is moved into a unique_ptr that
    // open_chooser can release to the signal.
    open_chooser(request, std::make_unique<Answer>(std::move(*answer)));
  });
  try {
    return chosen.get();
  } catch (const std::future_error&) {
    return {};
  }
}

std::optional<fs::path> pick_one_folder() {
  std::vector<fs::path> got = pick({PickerRequest::Kind::Folder, std::nullopt});
  if (got.empty()) return std::nullopt;
  // Entries after the first, which a scripted answerer could return, are dropped.
  return std::move(got.front());
}

std::optional<fs::path> pick_one_file(const std::optional<PickerFilter>& filter) {
  std::vector<fs::path> got = pick({PickerRequest::Kind::File, filter});
  if (got.empty()) return std::nullopt;
  return std::move(got.front());
}

std::vector<fs::path> pick_several_files() { return pick({PickerRequest::Kind::Files, std::nullopt}); }
std::vector<fs::path> pick_several_folders() { return pick({PickerRequest::Kind::Folders, std::nullopt}); }

// The slot has no lock; open_chooser reads it on the main thread, so it must be written there too.
void set_picker_answerer(PickerAnswerer answer) { answerer() = std::move(answer); }

}  // namespace tarlume
