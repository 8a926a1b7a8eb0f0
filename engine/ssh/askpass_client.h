// The askpass client: what this program does when ssh runs it as SSH_ASKPASS with a
// prompt. It carries the prompt to the askpass listener of the SSH start that ran
// ssh, and prints the answer for ssh.
#pragma once

#include <string_view>

#include "base/result.h"
#include "engine/ssh/secret_buffer.h"

namespace tarlume {

// Whether this process was started by ssh as the askpass client (TARLUME_SSH_ASKPASS
// is set); main checks it before anything else.
// Fails: never. Thread: the main thread, before any other starts.
bool askpass_client_requested();

// Asks the listener whose socket is at `address` (an absolute path) with `token` for
// the answer to `prompt`. The prompt goes as one line: its line breaks are sent as blanks (ssh's
// host-key question spans several lines and asks "yes/no" on its last), and bytes that
// are not UTF-8 as U+FFFD.
// Fails: "bad askpass address <address>"; "cannot connect to the askpass listener
// <address>" over the system error; "the askpass listener went away" (a send failed); "no answer" (the listener closed the
// connection without a whole answer line); "the answer is too long" (over 4096
// bytes); "could not read the answer" over the system error.
// Thread: any; waits as long as the listener takes to answer (a person typing).
Result<SecretBuffer> askpass_client_ask(std::string_view address, std::string_view token,
                                        std::string_view prompt);

// The client's main: the prompt is argv[1], the listener and token come from
// TARLUME_ASKPASS_ADDR and TARLUME_ASKPASS_TOKEN. Prints the answer and a newline on
// standard output and answers 0; answers 1 after "tarlume: no answer to the SSH
// prompt" (with the cause after ": ") on standard error when no answer came.
// Fails: never (the exit code says). Thread: the main thread.
int askpass_client_main(int argc, char** argv);

}  // namespace tarlume
