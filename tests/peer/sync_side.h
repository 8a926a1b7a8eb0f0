// The sync test peer as a program: "tarlume-test-peer sync --folder DIR [--root ID]
// [--device ID] [--https CA_FILE]" shares DIR as root ID (default "r1"), pairs one
// device (default "dev-1"), prints "origin <origin>" and "token <token>", and serves
// until it is interrupted or its standard input closes. --https serves TLS under an
// authority made at start, written to CA_FILE for the client's SSL_CERT_FILE.
#pragma once

namespace tarlume::testpeer {

// Result: the exit code (0 once stopped; 2 for arguments it does not take; 1 when it
// cannot start). Thread: the program's main thread.
int peer_sync(int argc, char** argv);

}  // namespace tarlume::testpeer
