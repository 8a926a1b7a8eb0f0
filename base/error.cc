#include "base/error.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ostream>

namespace tarlume {

std::string Fault::debug() const { return text(); }

OsFault::OsFault(int code, std::string message) : code_(code), message_(std::move(message)) {}

std::string OsFault::debug() const {
  return "Os { code: " + std::to_string(code_) + ", message: \"" + message_ + "\" }";
}

Error Error::msg(std::string message) { return make<MessageFault>(std::move(message)); }

Error Error::os(int code) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  const char* text = strerror_r(code, buf, sizeof buf);
  return make<OsFault>(code, text);
}

Error Error::os(int code, std::string message) { return make<OsFault>(code, std::move(message)); }

Error Error::last_os() { return os(errno); }

Error&& Error::context(std::string phrase) && {
  // The newest phrase goes first. Not insert(begin()): GCC 12 at -O3 sees a null
  // string in its reallocation path that cannot happen (-Wnull-dereference).
  phrases_.push_back(std::move(phrase));
  std::rotate(phrases_.begin(), phrases_.end() - 1, phrases_.end());
  return std::move(*this);
}

Error Error::context(std::string phrase) const& {
  Error copy = *this;
  return std::move(copy).context(std::move(phrase));
}

std::string Error::text() const {
  std::string out;
  for (const std::string& p : phrases_) {
    out += p;
    out += ": ";
  }
  out += root_->text();
  return out;
}

int Error::os_code() const {
  const auto* os = find<OsFault>();
  return os ? os->code() : 0;
}

std::string Error::debug() const {
  std::string out;
  for (const std::string& p : phrases_) {
    out += p;
    out += "\n  caused by: ";
  }
  out += root_->debug();
  return out;
}

void PrintTo(const Error& e, std::ostream* os) { *os << e.debug(); }

}  // namespace tarlume
