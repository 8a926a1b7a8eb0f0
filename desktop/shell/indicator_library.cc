/*
 * Finds the tray library by trying each known name in turn and keeps the first that yields a full
 * set of calls. The result is decided once and shared by later callers, who get a pointer into
 * static storage.
 */
#include "desktop/shell/indicator_library.h"

#include <dlfcn.h>

#include <optional>

namespace tarlume {
namespace {

// The symbol `name` of `handle` as the function pointer `out`; false when it is missing.
template <class Fn>
bool find(void* handle, const char* name, Fn& out) {
  void* symbol = ::dlsym(handle, name);
  if (symbol == nullptr) return false;
  out = reinterpret_cast<Fn>(symbol);
  return true;
}

std::optional<IndicatorLibrary> load(const char* file) {
  void* handle = ::dlopen(file, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return std::nullopt;
  IndicatorLibrary lib;
  // All or nothing: a library lacking one call is closed and the next name tried, so a non-null
  // result never holds a null call.
  if (find(handle, "app_indicator_new", lib.make) && find(handle, "app_indicator_set_title", lib.set_title) &&
      find(handle, "app_indicator_set_menu", lib.set_menu) && find(handle, "app_indicator_set_status", lib.set_status)) {
    return lib;
  }
  ::dlclose(handle);
  return std::nullopt;
}

}  // namespace

const IndicatorLibrary* indicator_library() {
  // A failure is remembered too, so later calls return null without searching again.
  static const std::optional<IndicatorLibrary> loaded = [] {
    for (const char* name : kIndicatorLibraryNames) {
      if (std::optional<IndicatorLibrary> lib = load(name)) return lib;
    }
    return std::optional<IndicatorLibrary>();
  }();
  return loaded ? &*loaded : nullptr;
}

}  // namespace tarlume
