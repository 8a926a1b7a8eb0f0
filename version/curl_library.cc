/*
 * Loads libcurl at run time and fills a table of function pointers, so callers reach it through
 * the table instead of linked symbols. open_library does the work once, under the once_flag in
 * curl_library, and its outcome, good or bad, stays in a static that later calls read without a
 * lock. A failed open is therefore not tried again in the same process.
 */
#include "version/curl_library.h"

#include <dlfcn.h>

#include <mutex>
#include <optional>
#include <string>

namespace tarlume {
namespace {

struct Opened {
  CurlLibrary calls;
  std::optional<std::string> failure;
};

template <typename Fn>
bool bind(void* handle, const char* name, Fn& into) {
  into = reinterpret_cast<Fn>(::dlsym(handle, name));
  return into != nullptr;
}

Opened open_library() {
  Opened o;
  // Kept open for the process's life: handles and shares of it live in static clients.
  void* handle = ::dlopen("libcurl.so.4", RTLD_LAZY | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    o.failure = why != nullptr ? why : "libcurl.so.4";
    return o;
  }
  CurlLibrary& c = o.calls;
  decltype(&curl_global_init) global_init = nullptr;
  // The && chain stops at the first name dlsym cannot find, so dlerror below still speaks of that
  // name.
  const bool all = bind(handle, "curl_global_init", global_init) && bind(handle, "curl_easy_init", c.easy_init) &&
                   bind(handle, "curl_easy_cleanup", c.easy_cleanup) && bind(handle, "curl_easy_reset", c.easy_reset) &&
                   bind(handle, "curl_easy_setopt", c.easy_setopt) &&
                   bind(handle, "curl_easy_getinfo", c.easy_getinfo) &&
                   bind(handle, "curl_easy_perform", c.easy_perform) &&
                   bind(handle, "curl_easy_strerror", c.easy_strerror) &&
                   bind(handle, "curl_share_init", c.share_init) &&
                   bind(handle, "curl_share_cleanup", c.share_cleanup) &&
                   bind(handle, "curl_share_setopt", c.share_setopt) &&
                   bind(handle, "curl_share_strerror", c.share_strerror) &&
                   bind(handle, "curl_slist_append", c.slist_append) &&
                   bind(handle, "curl_slist_free_all", c.slist_free_all);
  if (!all) {
    const char* why = ::dlerror();
    o.failure = why != nullptr ? why : "a call of libcurl.so.4 is missing";
    return o;
  }
  // Runs before the table is handed out, so no easy or share handle made through it can come ahead
  // of the global setup.
  global_init(CURL_GLOBAL_DEFAULT);
  return o;
}

}  // namespace

Result<const CurlLibrary*> curl_library() {
  static std::once_flag once;
  static Opened opened;
  std::call_once(once, [] { opened = open_library(); });
  if (opened.failure) return Error::msg("cannot open the HTTP library (" + *opened.failure + ")");
  return &opened.calls;
}

}  // namespace tarlume
