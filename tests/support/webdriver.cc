/*
 * Turns each WebDriver command into one JSON exchange over loopback HTTP and gives back the
 * reply's "value", or an error that names the request. The session methods build a path under
 * /session/<id> and go through WebDriver::call, which holds the time limit, the reading of the
 * reply and the mapping of error answers. WebDriverProcess::start picks a port, spawns the driver
 * and asks it for readiness before handing out the client. A session keeps a plain pointer to that
 * client, and the process object owns the client, so sessions have to be dropped before the
 * process.
 */
#include "tests/support/webdriver.h"

#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/file_io.h"
#include "base/json_write.h"
#include "tests/support/loopback_port.h"

namespace tarlume::test {
namespace {

// A screenshot of a large window is a few MiB of base64; nothing the driver answers is
// near this.
constexpr uint64_t kReplyLimit = uint64_t{256} << 20;
// The W3C name of an element reference in a reply.
constexpr std::string_view kElementKey = "element-6066-11e4-a52e-4f735466cecf";
// Between two readiness questions, unless the driver ends first.
constexpr int kReadyPauseMs = 20;

std::string json_text(const json::Value& v) {
  std::string out;
  json::Writer w(out);
  json::json_write(w, v);
  (void)w.finish();
  return out;
}

// Null stands for a missing member as well as for one that is not a text, so callers test once.
// The pointer leads into v and lasts no longer than v does.
const std::string* string_at(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m != nullptr ? m->as_string() : nullptr;
}

// Rounds up, and to 1 at least, so that a limit below a second does not turn into 0: 1 ms gives 1,
// 1'001 ms gives 2, 120'000 ms gives 120.
uint32_t whole_seconds(std::chrono::milliseconds ms) {
  return static_cast<uint32_t>(std::max<int64_t>(1, (ms.count() + 999) / 1000));
}

Result<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return Error::msg("base64 text of length " + std::to_string(text.size()));
  // The decoder writes three bytes for every group of four characters, padded or not, so the room
  // is sized for whole groups and cut afterwards.
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return Error::msg("not base64 text");
  // EVP_DecodeBlock counts the padding as zero bytes.
  size_t size = static_cast<size_t>(n);
  // For "QQ==" n is 3 and two signs are taken off, which leaves the one byte encoded.
  for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) --size;
  out.resize(size);
  return out;
}

Result<std::string> element_id(const json::Value& v) {
  if (const std::string* id = string_at(v, kElementKey)) return *id;
  return Error::msg("the reply names no element: " + json_text(v));
}

}  // namespace

// Looks through PATH in its order and stops at the first executable match; an unset PATH counts as
// one without folders. The text returned is the reason a test can give for skipping.
std::optional<std::string> without_webdriver() {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (dir.empty()) continue;
    if (::access((dir + "/" + kWebKitWebDriver).c_str(), X_OK) == 0) return std::nullopt;
  }
  return std::string(kWebKitWebDriver) + " is not installed (the webkit2gtk-driver package; scripts/setup installs it)";
}

Result<std::unique_ptr<WebDriver>> WebDriver::make(uint16_t port, WebDriverLimits limits) {
  ServerClientOptions options;
  options.connect_limit_s = whole_seconds(limits.request);
  TL_ASSIGN(ServerClient http, ServerClient::make("http://127.0.0.1:" + std::to_string(port), "tarlume-tests/1",
                                                  options));
  // The constructor is private, which std::make_unique could not call.
  return std::unique_ptr<WebDriver>(new WebDriver(port, limits, std::move(http)));
}

// The checks go from the outside in: the exchange, the body, the JSON, the "value", and the HTTP
// status last, because an error answer carries its code and message inside "value" too.
Result<json::Value> WebDriver::call(std::string_view method, std::string_view path, const json::Value* body) {
  const std::string where = "webdriver " + std::string(method) + " " + std::string(path);
  HttpRequest request;
  request.method = std::string(method);
  request.target = std::string(path);
  // The protocol wants a JSON object with every POST, so a command without arguments, such as
  // click, still sends {}.
  if (body != nullptr || method == "POST") {
    request.body = body != nullptr ? json_text(*body) : "{}";
    request.headers.push_back({"Content-Type", "application/json; charset=utf-8"});
  }
  request.time_limit_s = whole_seconds(limits_.request);
  request.one_deadline = true;
  Result<HttpReply> reply = http_.send(request, kReplyLimit);
  if (!reply.ok()) return std::move(reply).error().context(where);
  // The headers can arrive and the body still break off. Tested before parsing, such a reply is
  // reported as a failed transfer and not as bad JSON.
  if (!reply->body_status.ok()) return Error(reply->body_status.error()).context(where);
  Result<json::Value> parsed = json::parse(reply->body);
  if (!parsed.ok()) return std::move(parsed).error().context(where + ": HTTP " + std::to_string(reply->status));
  const json::Value* value = parsed->find("value");
  if (value == nullptr) return Error::msg("a reply without a value: " + reply->body).context(where);
  // An error answer without a code becomes, for example, "HTTP 500" with an empty message, and
  // WebDriverFault::text then leaves out the colon.
  if (reply->status != 200) {
    const std::string* error = string_at(*value, "error");
    const std::string* message = string_at(*value, "message");
    return Error::make<WebDriverFault>(error != nullptr ? *error : "HTTP " + std::to_string(reply->status),
                                       message != nullptr ? *message : "")
        .context(where);
  }
  return *value;
}

Result<bool> WebDriver::ready() {
  TL_ASSIGN(json::Value status, call("GET", "/status"));
  const json::Value* ready = status.find("ready");
  // A "ready" that is missing or not a boolean counts as not ready, so the start loop asks again.
  return ready != nullptr && ready->as_bool() == true;
}

Result<WebDriverSession> WebDriver::new_session(json::Value always_match) {
  const json::Value body(json::Value::Object{
      {"capabilities", json::Value(json::Value::Object{{"alwaysMatch", std::move(always_match)}})}});
  TL_ASSIGN(json::Value value, call("POST", "/session", &body));
  const std::string* id = string_at(value, "sessionId");
  if (id == nullptr) return Error::msg("the new session has no id: " + json_text(value));
  const json::Value* caps = value.find("capabilities");
  // The session points back at this client. Capabilities missing from the reply become an empty
  // object, so that lookups in them still work.
  return WebDriverSession(*this, *id, caps != nullptr ? *caps : json::Value(json::Value::Object{}));
}

json::Value webkit_browser_capabilities(const std::string& binary, const std::vector<std::string>& args) {
  json::Value::Array list;
  for (const std::string& a : args) list.emplace_back(a);
  return json::Value(json::Value::Object{
      {"webkitgtk:browserOptions",
       json::Value(json::Value::Object{{"binary", json::Value(binary)}, {"args", json::Value(std::move(list))}})}});
}

// A destructor cannot report a failed DELETE; a test that cares calls close() itself. After a
// close or a move the pointer is null and nothing is sent.
WebDriverSession::~WebDriverSession() { (void)close(); }

Result<json::Value> WebDriverSession::execute(std::string_view script, json::Value::Array args) {
  const json::Value body(
      json::Value::Object{{"script", json::Value(script)}, {"args", json::Value(std::move(args))}});
  return driver_->call("POST", path("/execute/sync"), &body);
}

// Differs from execute by the endpoint alone; a script that does not call its callback runs into
// the driver's script timeout.
Result<json::Value> WebDriverSession::execute_async(std::string_view script, json::Value::Array args) {
  const json::Value body(
      json::Value::Object{{"script", json::Value(script)}, {"args", json::Value(std::move(args))}});
  return driver_->call("POST", path("/execute/async"), &body);
}

Result<std::string> WebDriverSession::title() {
  TL_ASSIGN(json::Value v, driver_->call("GET", path("/title")));
  if (const std::string* t = v.as_string()) return *t;
  return Error::msg("the title is not a text: " + json_text(v));
}

Result<std::string> WebDriverSession::screenshot_png() {
  TL_ASSIGN(json::Value v, driver_->call("GET", path("/screenshot")));
  const std::string* text = v.as_string();
  if (text == nullptr) return Error::msg("the screenshot is not a text");
  TL_ASSIGN(std::string png, base64_decode(*text).context("reading the screenshot"));
  // The signature has no zero byte, so the literal is compared over its full eight bytes.
  if (!png.starts_with("\x89PNG\r\n\x1a\n")) return Error::msg("the screenshot is not a PNG image");
  return png;
}

Status WebDriverSession::save_screenshot(const std::filesystem::path& file) {
  // Taken before the file is opened, so a failed screenshot leaves an earlier file as it was.
  TL_ASSIGN(std::string png, screenshot_png());
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return Error::os(ec.value()).context("making " + file.parent_path().string());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(png.data(), static_cast<std::streamsize>(png.size()));
  // Closing flushes the buffered bytes, so a full disk may show only here; the stream is tested
  // after it for that reason.
  out.close();
  if (!out) return Error::msg("could not write " + file.string());
  return {};
}

Result<std::string> WebDriverSession::find(std::string_view selector) {
  const json::Value body(json::Value::Object{{"using", "css selector"}, {"value", json::Value(selector)}});
  TL_ASSIGN(json::Value v, driver_->call("POST", path("/element"), &body));
  return element_id(v);
}

Status WebDriverSession::click(const std::string& element) {
  TL_TRY(driver_->call("POST", path("/element/" + element + "/click")));
  return {};
}

Status WebDriverSession::send_keys(const std::string& element, std::string_view text) {
  const json::Value body(json::Value::Object{{"text", json::Value(text)}});
  TL_TRY(driver_->call("POST", path("/element/" + element + "/value"), &body));
  return {};
}

Status WebDriverSession::close() {
  // The pointer is cleared before the request, so a DELETE that fails is not sent again by the
  // destructor.
  WebDriver* driver = std::exchange(driver_, nullptr);
  if (driver == nullptr) return {};
  TL_TRY(driver->call("DELETE", "/session/" + id_));
  return {};
}

Result<std::unique_ptr<WebDriverProcess>> WebDriverProcess::start(WebDriverProcessOptions options) {
  TL_ASSIGN(const uint16_t port, free_loopback_port());
  ChildSpec spec;
  spec.argv = {kWebKitWebDriver, "--host=127.0.0.1", "--port=" + std::to_string(port)};
  spec.env = std::move(options.env);
  spec.unset = std::move(options.unset);
  spec.in = ChildIo::Discard;
  spec.out = options.pipe_stdout ? ChildIo::Pipe : ChildIo::Inherit;
  spec.err = ChildIo::Inherit;
  // Made before the spawn, so each early return below destroys it and thereby ends a driver
  // already running.
  std::unique_ptr<WebDriverProcess> p(new WebDriverProcess());
  TL_ASSIGN(p->child_, spawn_child(spec).context("starting " + std::string(kWebKitWebDriver)));
  TL_ASSIGN(p->client_, WebDriver::make(port, options.limits));

  // The driver says nothing when it listens: it is asked, a bounded number of times,
  // and its end stops the asking at once.
  const auto deadline = std::chrono::steady_clock::now() + options.limits.ready;
  // The deadline is looked at between questions, and one question may itself last up to
  // limits.request. At 20 ms a pause the default 120 s allow about 6'000 rounds, far below the cap
  // on the count.
  for (int i = 0; std::chrono::steady_clock::now() < deadline && i < 1'000'000; ++i) {
    Result<bool> ready = p->client_->ready();
    // A failed request is expected while nothing listens yet, so it counts as "not ready" and its
    // error is dropped.
    if (ready.ok() && *ready) return p;
    Result<std::optional<int>> ended = try_wait_child(p->child_);
    if (!ended.ok() || ended->has_value()) {
      return Error::msg(std::string(kWebKitWebDriver) + " ended before it listened on 127.0.0.1:" +
                        std::to_string(port));
    }
    // A pidfd turns readable when its process ends, which cuts the pause short. Without one, poll
    // gets zero entries and merely sleeps.
    pollfd fd{p->child_.pidfd.get(), POLLIN, 0};
    (void)::poll(&fd, fd.fd >= 0 ? 1 : 0, kReadyPauseMs);
  }
  return Error::msg(std::string(kWebKitWebDriver) + " was not ready on 127.0.0.1:" + std::to_string(port));
}

// Linux lists children under the thread that made them, so the lists of all the driver's threads
// are joined. A thread may end during the walk; its missing list is skipped, and a failing walk
// returns what was gathered so far.
std::vector<pid_t> WebDriverProcess::children() const {
  std::vector<pid_t> out;
  if (child_.pid <= 0) return out;
  const std::filesystem::path tasks = "/proc/" + std::to_string(child_.pid) + "/task";
  std::error_code ec;
  for (std::filesystem::directory_iterator it(tasks, ec), end; !ec && it != end; it.increment(ec)) {
    const std::optional<std::string> list = read_small_file((it->path() / "children").c_str());
    if (!list) continue;
    std::istringstream words(*list);
    for (pid_t pid = 0; words >> pid;) out.push_back(pid);
  }
  return out;
}

WebDriverProcess::~WebDriverProcess() {
  if (child_.pid <= 0) return;
  // While the driver lives it has not reaped them, so these pids are still theirs.
  for (const pid_t pid : children()) (void)::kill(pid, SIGKILL);
  // The driver goes last: once it is dead, its children have another parent and its /proc lists
  // can no longer name them.
  kill_and_reap(child_);
}

}  // namespace tarlume::test
