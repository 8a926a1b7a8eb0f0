// The program's identity text (the User-Agent of every request) and its reading back
// into product, version, system and processor.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarlume {

// Which program an identity text names; its user name is what version sentences show.
enum class ClientProduct : uint8_t {
  CommandLine,  // "tarlume" and "tarlume-cli"
  Desktop,      // "tarlume-desktop"
};

// An identity text read back: "tarlume-desktop/2.17.0-dev.17 (linux; x86_64)".
struct ClientIdentity {
  ClientProduct product = ClientProduct::Desktop;
  std::string version;            // 1..64 characters, an ASCII digit first
  std::optional<std::string> os;  // 1..32 characters when present
  std::optional<std::string> arch;
  bool operator==(const ClientIdentity&) const = default;
};

// This program's identity text, "tarlume-desktop/" + release + build suffix +
// " (linux; x86_64)"; the build's commit is not part of it. Built once per process.
// Fails: never. Thread: any.
const std::string& user_agent_text();

// Reads an identity text back. A text that does not follow the grammar (no "/", another
// product, a version that does not start with a digit or holds other characters) gives
// none; a system or processor part that does not fit leaves only that part absent.
// Fails: never. Thread: any.
std::optional<ClientIdentity> read_client_identity(std::string_view text);

}  // namespace tarlume
