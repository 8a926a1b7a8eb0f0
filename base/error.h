// Failure values: a chain of short context phrases over one root cause.
//
// Errors travel as values, never as exceptions across module boundaries. Each layer
// adds one phrase on the way up ("opening the part file"), and the full text is the
// phrases from the outermost to the root cause joined by ": ". The root is a `Fault`:
// a plain message, an OS error with its errno, or a kind of its own that callers can
// recognise by type anywhere in the chain (`Error::find<PeerError>()`).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tarlume {

// The root cause of an error. Subclasses carry what callers may need to inspect;
// `text` is the sentence that ends the error's full text.
class Fault {
 public:
  virtual ~Fault() = default;
  virtual std::string text() const = 0;
  // Debug form, for diagnostics and test failure output.
  virtual std::string debug() const;
};

// A root cause with only a message.
class MessageFault final : public Fault {
 public:
  explicit MessageFault(std::string message) : message_(std::move(message)) {}
  std::string text() const override { return message_; }

 private:
  std::string message_;
};

// An operating-system failure. `code` is the errno value (or the errno that names the
// kind of a failure made up by this program, such as EEXIST for "not a private
// folder"); the text is the system's wording unless the failure brings its own.
class OsFault final : public Fault {
 public:
  OsFault(int code, std::string message);
  int code() const { return code_; }
  std::string text() const override { return message_; }
  std::string debug() const override;

 private:
  int code_;
  std::string message_;
};

class Error {
 public:
  // A root cause of the given fault type, built in place.
  template <class F, class... Args>
  static Error make(Args&&... args) {
    return Error(std::make_shared<const F>(std::forward<Args>(args)...));
  }
  static Error msg(std::string message);
  // An OS error: the text is strerror(code).
  static Error os(int code);
  // An OS error with a text of its own (the kind still answers `os_code`).
  static Error os(int code, std::string message);
  // The current errno as an OS error.
  static Error last_os();

  // Adds an outer phrase. The phrase must not be empty.
  Error&& context(std::string phrase) &&;
  Error context(std::string phrase) const&;

  // Full text: phrases outermost first, then the root's text, joined by ": ".
  std::string text() const;
  // The root cause's text alone.
  std::string root_text() const { return root_->text(); }
  // Phrases, outermost first.
  const std::vector<std::string>& phrases() const { return phrases_; }
  const Fault& root() const { return *root_; }

  // The root cause if it is of type F.
  template <class F>
  const F* find() const {
    return dynamic_cast<const F*>(root_.get());
  }
  template <class F>
  bool holds() const {
    return find<F>() != nullptr;
  }
  // errno of an OS root cause, 0 for any other.
  int os_code() const;

  // Multi-line debug form (phrases, then the root's debug form), for test output.
  std::string debug() const;

 private:
  explicit Error(std::shared_ptr<const Fault> root) : root_(std::move(root)) {}

  // Outermost first; kept in reverse internally would save moves, but chains are
  // short (a few phrases) and built once per failure.
  std::vector<std::string> phrases_;
  std::shared_ptr<const Fault> root_;
};

// So that gtest prints the whole chain.
void PrintTo(const Error& e, std::ostream* os);

}  // namespace tarlume
