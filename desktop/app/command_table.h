// The page's 80 named commands: each name's argument keys and types in the order they
// are read, where its body runs, and the body (none for the bodies that later parts of
// the application add to CommandContext::later).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

#include "desktop/app/command_args.h"
#include "desktop/app/command_reply.h"

namespace tarlume {

// Main: on the main thread inside dispatch_command. Task: a task of the runtime.
// Blocking: a task that hands its body to the runtime's blocking pool.
enum class CommandRuns : uint8_t { Main, Task, Blocking };

struct ArgList {
  std::array<ArgSpec, kMaxArgs> items{};
  size_t count = 0;
  constexpr ArgList() = default;
  constexpr ArgList(std::initializer_list<ArgSpec> list) {
    for (const ArgSpec& a : list) items[count++] = a;
  }
  std::span<const ArgSpec> span() const { return {items.data(), count}; }
};

struct CommandSpec {
  std::string_view name;
  ArgList args;
  CommandRuns runs = CommandRuns::Main;
  CommandBody body = nullptr;  // none: CommandContext::later by name
};

// Every command, in the order of their screens. Fails: never. Thread: any.
std::span<const CommandSpec> command_table();

// The command named exactly `name` (case and blanks count), or null.
// Fails: never. Thread: any.
const CommandSpec* find_command(std::string_view name);

// Whether the name is one of the sync screens' (their bodies answer kSyncNotOpen until
// the sync bridge adds them). Fails: never. Thread: any.
bool is_sync_command(std::string_view name);

}  // namespace tarlume
