#include "base/thread.h"

#include <cxxabi.h>
#include <pthread.h>

#include <cassert>
#include <exception>

#include "base/fatal.h"

namespace tarlume {

ThreadPanic::ThreadPanic(std::string thread_name, std::string what)
    : thread_name_(std::move(thread_name)), what_(std::move(what)) {}

std::string ThreadPanic::text() const { return "thread " + thread_name_ + " panicked: " + what_; }

namespace detail {

std::string checked_thread_name(std::string_view name) {
  assert(name.size() <= kThreadNameMax && "thread name longer than the kernel keeps");
  return std::string(name.substr(0, kThreadNameMax));
}

void set_current_thread_name(const std::string& name) {
  // Only ERANGE is possible, and checked_thread_name rules it out.
  static_cast<void>(pthread_setname_np(pthread_self(), name.c_str()));
}

// Catching abi::__forced_unwind binds a reference to no object, which the
// null-reference check of UBSan reports; the binding is the documented way to let
// thread exit pass.
__attribute__((no_sanitize("null"))) std::optional<Error> run_catching(
    void (*run)(void*), void* arg, const std::string& thread_name) {
  try {
    run(arg);
    return std::nullopt;
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const std::exception& e) {
    return Error::make<ThreadPanic>(thread_name, e.what());
  } catch (...) {
    return Error::make<ThreadPanic>(thread_name, "unknown exception");
  }
}

Error exit_without_result(const std::string& thread_name) {
  return Error::make<ThreadPanic>(thread_name, "exited without returning");
}

void check_not_self(std::thread::id id) {
  if (id == std::this_thread::get_id()) fatal("a thread cannot join itself");
}

}  // namespace detail
}  // namespace tarlume
