// Test builds only: what the window tests drive the program through. Commands read one
// a line from standard input (answers one a line on standard output, "= " and the
// answer's JSON), the echo commands of the page answered before the dispatch, a set-up
// that registers an application state in the home folder's configuration folder (or,
// with TARLUME_TEST_SETUP_APP, runs the program's own set-up), the refused navigations
// kept for the page to ask for, loads and scripts in the main view (a native load, a
// page of another origin let past the policy once), and the exit's report; commands
// that drive the close, the tray, the events, the pickers (answered from the file
// TARLUME_TEST_PICKERS, one JSON array of paths a line), the opener and start at
// sign-in (TARLUME_TEST_EXE names the program its entry starts).
#pragma once

#include <cstddef>
#include <span>

#include "desktop/shell/gtk_shell.h"
#include "desktop/shell/page_files.h"

namespace tarlume {

// The context thread's stack: TARLUME_TEST_CONTEXT_STACK when set (a size the system
// refuses makes the thread fail to start), else `stack`.
std::size_t test_context_stack(std::size_t stack);

// The page files of test builds: the window's page and, under "/probe/", the probe.
std::span<const PageFile> test_page_files();

// Wraps `start` with the test commands, the set-up, the refusal record and the exit
// report; TARLUME_TEST_START_PAGE names the page the window opens.
void add_test_hooks(ShellStart& start);

}  // namespace tarlume
