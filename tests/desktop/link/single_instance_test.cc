// The single-instance guard in one process: which start becomes the primary, the hand-
// over of a second launch and its answer, launches that wait for the handler, the
// requests that are dropped, the folder checks, and a client of another user.
#include "desktop/link/single_instance.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/scratch.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/threads.h"

namespace tarlume::test {
namespace {

// Fixes the working folder and leaves the startup id empty, so launches made here differ in argv
// alone and can be compared whole.
SecondLaunch launch_of(std::vector<std::string> argv) { return {std::move(argv), "/home/u", std::nullopt}; }

// A client speaking the channel by hand: connects and sends `bytes` at once, shutting
// its side; answer() is what came back ("" when the primary closed without answering).
class RawClient {
 public:
  // Everything is written before the constructor returns, so a test can queue several launches by
  // building clients one after another. The answer is not awaited here.
  RawClient(const std::filesystem::path& socket, const std::string& bytes)
      : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address starts zeroed and the copy stops one byte short, so the path stays terminated; a
    // path longer than that would be cut.
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    size_t sent = 0;
    while (connected_ && sent < bytes.size()) {
      // The primary may close while a large request is still being written. MSG_NOSIGNAL turns
      // that into a failed send instead of a SIGPIPE that would end the test process. A short send
      // is continued from `sent`.
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    // Closing the sending half alone gives the primary an end of stream after the bytes, so a
    // request that promises more than it carries ends at once, while the answer can still be
    // received.
    if (connected_) ::shutdown(fd_, SHUT_WR);
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Blocks until the primary closes its side, and reports a failed connect with a text of its own
  // so that it can't pass for a dropped request.
  std::string answer() {
    if (!connected_) return "no connection";
    std::string got;
    char buf[16];
    // At most 16 reads of 16 bytes, so 256 bytes, are taken even if the other side goes on
    // sending.
    for (int reads = 0; reads < 16; ++reads) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // A reset counts as the end just like an orderly close: a primary that closes with request
      // bytes unread can cause one.
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }

 private:
  int fd_;
  bool connected_ = false;
};

std::string raw_client(const std::filesystem::path& socket, const std::string& bytes) {
  return RawClient(socket, bytes).answer();
}

// Puts a four-byte length, highest byte first, before the text: 300 gives 00 00 01 2C. The size is
// a separate argument so that a test can announce a length that does not match the text.
std::string framed(const std::string& json, uint32_t size) {
  std::string out{static_cast<char>(size >> 24), static_cast<char>(size >> 16), static_cast<char>(size >> 8),
                  static_cast<char>(size)};
  return out + json;
}
std::string framed(const std::string& json) { return framed(json, static_cast<uint32_t>(json.size())); }

// The handler set by record_launches captures the fixture, whose members outlive the servers held
// as locals in the test bodies. Launches can be recorded on another thread than the test's, hence
// the lock around the list.
class SingleInstanceTest : public testing::Test {
 protected:
  // Names the folder without creating it, so the start has to make it unless a test does so first.
  InstanceOptions options() const {
    InstanceOptions o;
    o.folder = dir_.path() / "guard";
    o.answer_limit = std::chrono::seconds(20);
    return o;
  }
  std::filesystem::path socket() const { return dir_.path() / "guard" / std::string(kInstanceSocketName); }

  // The result holds the primary's place: a test must keep it in scope for as long as later starts
  // should find a primary. On failure the test is marked failed and gets an empty instance.
  PrimaryInstance take_primary(const InstanceOptions& o) {
    Result<std::variant<PrimaryInstance, HandOver>> taken = take_single_instance(o, launch_of({"p"}));
    EXPECT_TRUE(taken.ok()) << (taken.ok() ? "" : taken.error().text());
    if (!taken.ok() || !std::holds_alternative<PrimaryInstance>(*taken)) {
      ADD_FAILURE() << "not the primary";
      return {};
    }
    return std::get<PrimaryInstance>(std::move(*taken));
  }
  // Takes the listener out of `primary`. The rest of that object still has to outlive the server's
  // use, because destroying it releases the lock.
  std::unique_ptr<InstanceServer> serve(PrimaryInstance& primary) {
    Result<std::unique_ptr<InstanceServer>> server = InstanceServer::start(std::move(primary.listener));
    EXPECT_TRUE(server.ok());
    return server.ok() ? std::move(*server) : nullptr;
  }
  void record_launches(InstanceServer& server) {
    server.set_handler([this](const SecondLaunch& l) {
      const std::lock_guard lock(mu_);
      handled_.push_back(l);
    });
  }
  std::vector<SecondLaunch> handled() {
    const std::lock_guard lock(mu_);
    return handled_;
  }
  // Runs a further start inside the test process, so the guard must also hold between two starts
  // of one process.
  HandOver second(const SecondLaunch& l, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    InstanceOptions o = options();
    o.answer_limit = limit;
    Result<std::variant<PrimaryInstance, HandOver>> taken = take_single_instance(o, l);
    EXPECT_TRUE(taken.ok());
    EXPECT_TRUE(taken.ok() && std::holds_alternative<HandOver>(*taken)) << "a second primary";
    // TooLong is a filler for the failed case; the expectations above have already failed the test
    // by then.
    return taken.ok() && std::holds_alternative<HandOver>(*taken) ? std::get<HandOver>(*taken) : HandOver::TooLong;
  }

  ScratchDir dir_;
  std::mutex mu_;
  std::vector<SecondLaunch> handled_;
};

TEST(SecondLaunchRequest, ReadsBackAndRefusesOtherShapes) {
  // The lone byte FF is not valid UTF-8, so it comes back as U+FFFD, bytes EF BF BD, instead of
  // making the whole launch unreadable.
  const SecondLaunch l{{"/opt/t d", "tarlume://x", "\xff"}, "/w", "id-1"};
  Result<SecondLaunch> back = decode_second_launch(encode_second_launch(l));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->argv[2], "\xEF\xBF\xBD");  // lossy UTF-8
  EXPECT_EQ(back->startup_id, "id-1");
  // Refused in turn: no text, an array, a missing cwd, a missing argv, argv as a string, cwd given
  // twice, and text after the object.
  for (const char* bad : {"", "[[\"p\"],\"/\"]", "{\"argv\":[\"p\"]}", "{\"cwd\":\"/\"}", "{\"argv\":\"p\",\"cwd\":\"/\"}",
                          "{\"argv\":[\"p\"],\"cwd\":\"/\",\"cwd\":\"/\"}", "{\"argv\":[],\"cwd\":\"/\"} x"}) {
    EXPECT_FALSE(decode_second_launch(bad).ok()) << bad;
  }
  // Key order is free, an unknown key is ignored and an empty argv is accepted.
  EXPECT_TRUE(decode_second_launch("{\"cwd\":\"/\",\"more\":1,\"argv\":[]}").ok());
}

TEST_F(SingleInstanceTest, SecondStartHandsOverAndIsAnsweredOnceHandled) {
  PrimaryInstance primary = take_primary(options());
  struct stat st {};
  ASSERT_EQ(::stat(options().folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::unique_ptr<InstanceServer> server = serve(primary);
  ASSERT_TRUE(server);
  record_launches(*server);
  const SecondLaunch l{{"/bin/t", "tarlume://ticket/abc"}, "/home/u", "s-1"};
  EXPECT_EQ(second(l), HandOver::Answered);
  // Read without any wait, so this holds only if the answer is sent after the handler has run.
  EXPECT_EQ(handled(), std::vector<SecondLaunch>{l});
}

TEST_F(SingleInstanceTest, LaunchesBeforeTheHandlerWaitAndAreHandledInOrder) {
  PrimaryInstance primary = take_primary(options());
  std::unique_ptr<InstanceServer> server = serve(primary);
  ASSERT_TRUE(server);
  const SecondLaunch a = launch_of({"p", "a"});
  const SecondLaunch b = launch_of({"p", "b"});
  // Connected one after the other, so the accept queue holds them in this order; the
  // primary has read the first and waits with it.
  RawClient first(socket(), framed(encode_second_launch(a)));
  RawClient later(socket(), framed(encode_second_launch(b)));
  // Both clients have already sent their requests, so neither launch could have reached a handler
  // before this call.
  record_launches(*server);
  EXPECT_EQ(first.answer(), "\x01");
  EXPECT_EQ(later.answer(), "\x01");
  EXPECT_EQ(handled(), (std::vector<SecondLaunch>{a, b}));
}

TEST_F(SingleInstanceTest, StoppingWithALaunchWaitingAnswersNothing) {
  PrimaryInstance primary = take_primary(options());
  std::unique_ptr<InstanceServer> server = serve(primary);
  ASSERT_TRUE(server);
  RawClient waiting(socket(), framed(encode_second_launch(launch_of({"p"}))));
  // No handler was ever set, so stopping must end the wait for one; otherwise this reset would
  // hang. The client then sees a close without the answer byte.
  server.reset();
  EXPECT_EQ(waiting.answer(), "");
}

TEST_F(SingleInstanceTest, BrokenRequestsAreDroppedAndTheNextLaunchHandled) {
  PrimaryInstance primary = take_primary(options());
  std::unique_ptr<InstanceServer> server = serve(primary);
  ASSERT_TRUE(server);
  record_launches(*server);
  const std::string good = encode_second_launch(launch_of({"p"}));
  // The length-only case announces 100 bytes and sends none, and the cut one announces five more
  // than follow; both end through the client's shutdown. The half length needs its explicit count
  // of 2, since a C string of zero bytes would be empty.
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"over 1 MiB", framed(std::string(kLaunchRequestMax + 1, ' '))},
      {"a length only", framed("", 100)},
      {"cut short", framed(good, static_cast<uint32_t>(good.size() + 5))},
      {"half a length", std::string("\0\0", 2)},
      {"not JSON", framed("argv cwd")},
      {"not argv and cwd", framed("{\"argv\":[\"p\"]}")},
      {"an array", framed("[[\"p\"],\"/\"]")},
  };
  uint64_t dropped = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(raw_client(socket(), c.bytes), "");
    // Compared as soon as the client has seen the close, so the server must raise the count before
    // it closes the connection. Each case adds exactly one.
    EXPECT_EQ(server->dropped(), ++dropped);
  }
  EXPECT_TRUE(handled().empty());
  // The same server still answers after seven dropped requests.
  EXPECT_EQ(raw_client(socket(), framed(good)), "\x01");
  EXPECT_EQ(handled().size(), 1u);
}

TEST_F(SingleInstanceTest, StaleSocketIsReplacedOnceThePrimaryIsGone) {
  {
    PrimaryInstance gone = take_primary(options());
    ASSERT_TRUE(std::filesystem::exists(socket()));
  }  // lock released, socket file left behind as a killed primary leaves it
  // The file exists but nothing listens on it, so connect fails. The next start has to replace the
  // file, as binding to an existing path is refused.
  EXPECT_EQ(raw_client(socket(), "x"), "no connection");
  PrimaryInstance primary = take_primary(options());
  std::unique_ptr<InstanceServer> server = serve(primary);
  ASSERT_TRUE(server);
  record_launches(*server);
  EXPECT_EQ(second(launch_of({"p", "--background"})), HandOver::Answered);
}

TEST_F(SingleInstanceTest, PrimaryThatNeverAnswersEndsTheHandOver) {
  PrimaryInstance primary = take_primary(options());  // listens, never accepts
  // The kernel completes the connect from the listen queue without an accept, so the second start
  // gets as far as waiting and gives up after 200 ms.
  EXPECT_EQ(second(launch_of({"p"}), std::chrono::milliseconds(200)), HandOver::NoAnswer);
  // The argument alone fills the limit, and the JSON around it takes the request over. Nobody
  // reads on the primary's side, so the sender itself must find the size too great.
  SecondLaunch huge = launch_of({"p", std::string(kLaunchRequestMax, 'a')});
  EXPECT_EQ(second(huge), HandOver::TooLong);
}

// A primary that is quitting takes the connection and closes it unanswered: the second
// start tries the lock again and, once the primary is gone, is the primary itself.
TEST_F(SingleInstanceTest, ASecondStartDuringTheQuitOfThePrimaryBecomesThePrimary) {
  // Held in an optional so that the test chooses the moment the primary ends.
  std::optional<PrimaryInstance> quitting = take_primary(options());
  Result<std::variant<PrimaryInstance, HandOver>> taken = Error::msg("not run");
  std::thread second_start([&] { taken = take_single_instance(options(), launch_of({"p"})); });
  // Returning from this accept proves that the second start found the lock held and connected.
  const int conn = ::accept4(quitting->listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
  // The lock goes before the connection is closed. In the other order the second start could see
  // the close and retry while the lock was still held.
  quitting.reset();  // lock and listener gone, as at the end of the process
  if (conn >= 0) ::close(conn);
  // Joined before any assertion can leave the test, because destroying a joinable thread ends the
  // process. The join also makes `taken` readable here.
  second_start.join();
  ASSERT_GE(conn, 0);
  ASSERT_TRUE(taken.ok()) << taken.error().text();
  EXPECT_TRUE(std::holds_alternative<PrimaryInstance>(*taken));
}

TEST_F(SingleInstanceTest, FolderThatIsNotPrivateEndsTheStart) {
  std::filesystem::create_directories(options().folder);
  ::chmod(options().folder.c_str(), 0755);
  Result<std::variant<PrimaryInstance, HandOver>> open = take_single_instance(options(), launch_of({"p"}));
  ASSERT_FALSE(open.ok());
  EXPECT_EQ(open.error().text(), options().folder.string() + ": the folder is open to other users");
  // The folder is checked before anything is created in it, so a refused start leaves no lock
  // file.
  EXPECT_FALSE(std::filesystem::exists(options().folder / std::string(kInstanceLockName)));

  InstanceOptions file = options();
  file.folder = dir_.path() / "a-file";
  std::ofstream(file.folder) << "x";
  Result<std::variant<PrimaryInstance, HandOver>> refused = take_single_instance(file, launch_of({"p"}));
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().text().find("not a private folder"), std::string::npos);
}

TEST_F(SingleInstanceTest, ClientOfAnotherUserIsRefused) {
  // Switching to another user needs root, so the test is skipped without it.
  if (auto why = without_root("to connect as another user")) GTEST_SKIP() << *why;
  ::chmod(dir_.path().c_str(), 0755);
  InstanceOptions open = options();
  // The folder is opened to everyone on purpose. With a private one the other user would fail at
  // the path and the check of the client's user would not be reached.
  open.private_folder = false;
  std::filesystem::create_directories(open.folder);
  ::chmod(open.folder.c_str(), 0777);
  PrimaryInstance primary = take_primary(open);
  std::unique_ptr<InstanceServer> server = serve(primary);
  ASSERT_TRUE(server);
  record_launches(*server);
  const std::string request = framed(encode_second_launch(launch_of({"p", "tarlume://ticket/x"})));
  const std::filesystem::path path = socket();
  EXPECT_EQ(run_as_nobody([&]() -> std::string {
              const std::string got = raw_client(path, request);
              // A failed connect returns "no connection", which becomes a non-empty text here, so
              // being unable to reach the socket does not pass as a refusal.
              return got.empty() ? "" : "answered: " + got;
            }),
            "");
  EXPECT_EQ(server->dropped(), 1u);
  EXPECT_TRUE(handled().empty());
  // The same bytes from the test's own user are answered, which shows that the sender was refused
  // and not the request.
  EXPECT_EQ(raw_client(path, request), "\x01");
  EXPECT_EQ(handled().size(), 1u);
}

TEST(InstanceFolder, RuntimeFolderElseAPrivateOneUnderTheHome) {
  const test::ScopedEnv home("HOME", "/home/ann");
  {
    const test::ScopedEnv runtime("XDG_RUNTIME_DIR", "/run/user/5");
    EXPECT_EQ(instance_folder("org.example.App"), "/run/user/5/org.example.App");
  }
  // Never the shared temporary folder, where another user may plant the name first.
  for (const std::optional<std::string>& value : {std::optional<std::string>("relative"),
                                                  std::optional<std::string>()}) {
    // A relative runtime folder is treated like a missing one, and both lead to the cache folder
    // under HOME.
    const test::ScopedEnv runtime("XDG_RUNTIME_DIR", value);
    EXPECT_EQ(instance_folder("org.example.App"), "/home/ann/.cache/org.example.App");
  }
}

}  // namespace
}  // namespace tarlume::test
