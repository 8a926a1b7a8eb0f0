// The desktop's file and folder pickers (GtkFileChooserNative, made and answered on
// the main thread through its "response" signal) behind calls that block the calling
// thread until the user answers.
//
//   task thread: pick_* ─ post(open the chooser) ─ wait on the future ...
//   main thread: chooser ─ "response" ─ local paths ─ promise ─> the task goes on
//
// A call on the main thread answers none at once: it would wait on the loop it blocks.
// Test builds put a scripted answerer in place of the chooser (set_picker_answerer;
// window_test_hooks.h reads its script from TARLUME_TEST_PICKERS), which is still
// asked on the main thread.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "desktop/app/shell.h"

namespace tarlume {

// What one picker asks for.
struct PickerRequest {
  enum class Kind : uint8_t { Folder, File, Files, Folders };
  Kind kind = Kind::Folder;
  std::optional<PickerFilter> filter;  // File only
};

// The chosen entries as local paths (those that are not are left out); empty for a
// cancel. Fails: never (a picker that fails answers as a cancel). Thread: a task's; on
// the main thread, empty at once.
std::vector<std::filesystem::path> pick(const PickerRequest& request);

// The four pickers of the Shell interface over pick.
std::optional<std::filesystem::path> pick_one_folder();
std::optional<std::filesystem::path> pick_one_file(const std::optional<PickerFilter>& filter);
std::vector<std::filesystem::path> pick_several_files();
std::vector<std::filesystem::path> pick_several_folders();

// Replaces the chooser with `answer` (test builds), called on the main thread with the
// request; its result is the picker's answer. Empty: the chooser again.
// Fails: never. Thread: main, before commands run.
using PickerAnswerer = std::function<std::vector<std::filesystem::path>(const PickerRequest&)>;
void set_picker_answerer(PickerAnswerer answer);

}  // namespace tarlume
