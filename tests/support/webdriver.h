// A small W3C WebDriver client over HTTP on loopback (the program's own libcurl client,
// version/server_client.h), and WebKitWebDriver run
// as a child on a free port: the window tests start the program through it and drive
// its page (scripts, screenshots, elements). The driver starts the program itself, as
// its own child; the program inherits the driver's environment and standard output.
//
//   test ─ WebDriverProcess (WebKitWebDriver -p N) ─ the program "--automation" ...
//     └─ WebDriver ─ HTTP 127.0.0.1:N ─┘   WebDriverSession: execute, screenshot, ...
//
// Every request is bounded (WebDriverLimits); nothing here retries a request, but for
// the driver's readiness, which is asked until it answers.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "engine/sys/child_process.h"
#include "version/server_client.h"

namespace tarlume::test {

// The program the webkit2gtk-driver package installs.
inline constexpr const char* kWebKitWebDriver = "WebKitWebDriver";

// Why the driven tests cannot run here (WebKitWebDriver is not on PATH, with the
// package that has it), or none. Fails: never. Thread: any.
std::optional<std::string> without_webdriver();

// A failure the driver answered: its error code ("no such element", "javascript
// error", "session not created", ...) and message, as the W3C protocol names them.
class WebDriverFault final : public Fault {
 public:
  WebDriverFault(std::string error, std::string message) : error_(std::move(error)), message_(std::move(message)) {}
  const std::string& error() const { return error_; }
  const std::string& message() const { return message_; }
  std::string text() const override { return message_.empty() ? error_ : error_ + ": " + message_; }

 private:
  std::string error_;
  std::string message_;
};

// Hang guards, never measures of speed.
struct WebDriverLimits {
  std::chrono::milliseconds request{120'000};  // one HTTP exchange
  std::chrono::milliseconds ready{120'000};    // the driver listening after its start
};

class WebDriverSession;

// An HTTP client of one driver at 127.0.0.1:port; proxies never apply, nor redirects.
// One thread at a time.
class WebDriver {
 public:
  // Fails: the HTTP client not being made (ServerClient::make). Thread: any.
  static Result<std::unique_ptr<WebDriver>> make(uint16_t port, WebDriverLimits limits = {});

  uint16_t port() const { return port_; }

  // One exchange: `method` ("GET", "POST", "DELETE") on `path` ("/session/..."), with
  // `body` as JSON (none: no body for GET and DELETE, {} for POST). Answers the
  // reply's "value".
  // Fails: "webdriver <method> <path>: " and libcurl's sentence (no connection, the
  // request limit), a reply that is not JSON with a "value", or a WebDriverFault for
  // the driver's error answers. Thread: the owner's.
  Result<json::Value> call(std::string_view method, std::string_view path, const json::Value* body = nullptr);

  // Whether GET /status says the driver takes a new session.
  // Fails: as call. Thread: the owner's.
  Result<bool> ready();

  // POST /session with {"capabilities": {"alwaysMatch": always_match}}; the driver
  // starts the browser these capabilities name and answers once it drives it.
  // Fails: as call ("session not created" when the program cannot be started or
  // driven). Thread: the owner's.
  Result<WebDriverSession> new_session(json::Value always_match);

 private:
  WebDriver(uint16_t port, WebDriverLimits limits, ServerClient http)
      : port_(port), limits_(limits), http_(std::move(http)) {}
  uint16_t port_;
  WebDriverLimits limits_;
  ServerClient http_;
};

// The capabilities that make WebKitWebDriver start `binary` with `args`, for
// WebDriver::new_session. Fails: never. Thread: any.
json::Value webkit_browser_capabilities(const std::string& binary, const std::vector<std::string>& args);

// One session of a WebDriver. Deleted by close() or, failing that, when dropped. Uses
// the WebDriver it came from, which must outlive it. One thread at a time.
class WebDriverSession {
 public:
  WebDriverSession(WebDriver& driver, std::string id, json::Value capabilities)
      : driver_(&driver), id_(std::move(id)), capabilities_(std::move(capabilities)) {}
  WebDriverSession(WebDriverSession&& o) noexcept
      : driver_(std::exchange(o.driver_, nullptr)), id_(std::move(o.id_)), capabilities_(std::move(o.capabilities_)) {}
  WebDriverSession& operator=(WebDriverSession&&) = delete;
  WebDriverSession(const WebDriverSession&) = delete;
  ~WebDriverSession();

  const std::string& id() const { return id_; }
  // What the driver said it drives ("browserName", "timeouts", ...).
  const json::Value& capabilities() const { return capabilities_; }

  // Runs `script` as the body of a function in the page, with `args` as its
  // arguments, and answers what it returns (a promise is awaited).
  // Fails: as WebDriver::call ("javascript error" for a throw, "script timeout").
  Result<json::Value> execute(std::string_view script, json::Value::Array args = {});
  // The same, answered when the script calls its last argument (the callback the
  // driver adds after `args`) with the value.
  Result<json::Value> execute_async(std::string_view script, json::Value::Array args = {});

  // The page's document title.
  Result<std::string> title();

  // The visible part of the page as PNG bytes.
  // Fails: as call; a reply that is not base64 of a PNG.
  Result<std::string> screenshot_png();
  // The same, written to `file` (its folders made).
  // Fails: as screenshot_png; the system error of writing the file.
  Status save_screenshot(const std::filesystem::path& file);

  // The first element that the CSS `selector` matches, as the driver's element id.
  // Fails: as call ("no such element").
  Result<std::string> find(std::string_view selector);
  Status click(const std::string& element);
  // Types `text` into the element, focusing it first.
  Status send_keys(const std::string& element, std::string_view text);

  // Deletes the session; the driver closes the program's windows. A second call does
  // nothing. Fails: as call.
  Status close();

 private:
  std::string path(std::string_view tail) const { return "/session/" + id_ + std::string(tail); }
  WebDriver* driver_;  // null once closed or moved from
  std::string id_;
  json::Value capabilities_;
};

// Options of WebDriverProcess::start.
struct WebDriverProcessOptions {
  // Added to the driver's environment, which the program it starts inherits.
  std::vector<std::pair<std::string, std::string>> env;
  std::vector<std::string> unset;
  // The driver's standard output, which the program shares: piped (read it through
  // stdout_fd) or inherited.
  bool pipe_stdout = true;
  WebDriverLimits limits;
};

// WebKitWebDriver on a free loopback port, ready for a session. Dropping it kills what
// the driver started that still runs, then the driver, and reaps it.
class WebDriverProcess {
 public:
  // Starts the driver and asks GET /status until it is ready.
  // Fails: the driver not starting (ENOENT when it is not installed), ending before it
  // is ready ("WebKitWebDriver ended before it listened", as when the port was taken
  // meanwhile), or not ready within limits.ready. Thread: any.
  static Result<std::unique_ptr<WebDriverProcess>> start(WebDriverProcessOptions options = {});
  ~WebDriverProcess();
  WebDriverProcess(const WebDriverProcess&) = delete;
  WebDriverProcess& operator=(const WebDriverProcess&) = delete;

  WebDriver& client() { return *client_; }
  pid_t pid() const { return child_.pid; }
  // The read end of the driver's (and the program's) standard output; invalid when not
  // piped.
  int stdout_fd() const { return child_.stdout_fd.get(); }

  // The processes the driver started that still run (the program). Fails: never
  // (empty when /proc cannot say). Thread: any.
  std::vector<pid_t> children() const;

 private:
  WebDriverProcess() = default;
  ChildProcess child_;
  std::unique_ptr<WebDriver> client_;
};

}  // namespace tarlume::test
