// Shows and hides the main window (the window labelled "main").
#pragma once

namespace tarlume {

// Unminimizes, shows and focuses the main window, in this order, each step's failure
// dropped; nothing when there is none. From another thread the steps are posted to the
// main one. Fails: never. Thread: any.
void show_main_window();

// Hides the main window; nothing when there is none. Fails: never. Thread: main.
void hide_main_window();

}  // namespace tarlume
