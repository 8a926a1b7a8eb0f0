/*
 * Tests the UDP handshake from its parts up to whole runs: hello sizes, JSON bodies, sealed
 * answers, pinned packets and the answering side, then a client against a test peer in this
 * process, in a child process and across network namespaces. Client and peer share the secret of
 * test_secret(). handshake_with() binds a socket and runs the client; the tests then compare the
 * returned connection with the hellos the peer recorded, and echoes() shows that the new lane
 * carries a control message both ways. An answer has to be opened before it is settled, because
 * settling reads the opened body from the same buffer.
 */
#include "engine/net/handshake.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <latch>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/thread.h"
#include "base/unique_fd.h"
#include "engine/net/client_name.h"
#include "engine/net/conn.h"
#include "engine/net/path_mtu.h"
#include "proto/hex.h"
#include "proto/wire.h"
#include "tests/peer/udp_peer.h"
#include "tests/support/fake_clock.h"
#include "tests/support/other_key_answerer.h"
#include "tests/support/peer.h"
#include "tests/support/scratch.h"
#include "tests/support/test_paths.h"
#include "tests/support/threads.h"
#include "tests/support/vectors.h"

// posix_spawnp in run_ip hands this on, so that ip runs with the test's own environment. POSIX
// leaves the declaration to the program.
extern char** environ;

namespace tarlume {
namespace {

using Bytes = std::vector<uint8_t>;
using testpeer::AnswerFault;
using testpeer::UdpPeer;
using testpeer::UdpPeerOptions;

using test::kMs;
// The lane id the client picks for itself. Where the server names the lanes, the first named id
// takes its place, and the settling cases use other numbers such as 21 to tell the two apart.
constexpr uint32_t kConnId = 0x01020304;
constexpr std::string_view kIdentity = "tarlume-desktop/2.17.0-dev.17 (linux; x86_64)";
// Loopback's MTU is 65536: the probe's first size is capped at 9001 less 28.
constexpr uint64_t kLoopbackJumbo = 8973;

std::array<uint8_t, kSecretLen> test_secret() {
  std::array<uint8_t, kSecretLen> s{};
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(0xa0 + i);
  return s;
}

// Steps of 3 from the seed: seed 1 starts 1, 4, 7 and seed 2 starts 2, 5, 8, so a client nonce and
// a server nonce made from different seeds differ at each index.
Nonce nonce_of(uint8_t seed) {
  Nonce n{};
  for (size_t i = 0; i < n.size(); ++i) n[i] = static_cast<uint8_t>(seed + 3 * i);
  return n;
}

// Port 0 lets the kernel choose a free port, so sockets that are open at the same time don't
// collide. The namespace tests pass the client's own address in place of loopback.
LaneSocket bound(const char* at = "127.0.0.1:0") {
  Result<LaneSocket> s = udp_bind(*SockAddr::parse(at));
  EXPECT_TRUE(s.ok()) << s.error().text();
  return std::move(s).value();
}

SockAddr local_of(const LaneSocket& s) { return *udp_local_addr(s); }

// Overwrites whatever secret the options carry, so a peer started here shares the client's key. A
// test that wants answers under another key needs a different helper, as
// AnswersUnderAnotherKeyAreARefusal does.
std::unique_ptr<UdpPeer> start_peer(UdpPeerOptions o = {}) {
  o.secret = test_secret();
  return test::start_test_peer(std::move(o));
}

// Arguments of one client handshake, with defaults the tests share. A configured size of 0 means
// that the size comes from the path MTU, while another value includes 28 bytes of overhead: 1400
// gives hellos of 1372 bytes.
struct Call {
  uint64_t configured = 0;
  uint64_t limit_ns = 3000 * kMs;
  uint64_t lanes = 1;
  bool server_names = false;
  uint32_t conn_id = kConnId;
  std::optional<ListenerRequest> listener;
};

// Binds a fresh IPv4 loopback socket for each call, so a second handshake with the same peer has a
// socket of its own. Tests that need IPv6 or a prepared socket call client_handshake themselves.
Result<Handshake> handshake_with(const SockAddr& peer, const Call& call = {}) {
  return client_handshake(bound(), peer, test_secret(), call.configured, call.limit_ns, call.lanes,
                          call.server_names, call.conn_id, call.listener);
}

// The peer's hellos once it has seen `count` of them; fails only after 30 s.
std::vector<testpeer::SeenHello> hellos_when(const UdpPeer& peer, size_t count) {
  return peer.hellos_when(count, 30000 * kMs);
}

// Reads what the peer has recorded at this moment and doesn't wait. A hello still on its way is
// missing from the list, so a test that depends on a late one calls hellos_when first.
std::vector<uint64_t> hello_sizes_seen(const UdpPeer& peer) {
  std::vector<uint64_t> out;
  for (const testpeer::SeenHello& h : peer.hellos()) out.push_back(h.size);
  return out;
}

Msg until(uint64_t block) { return MsgUntil{3, block}; }

// Sends one control message and waits up to kLoopbackLimitNs for the peer's echo of it.
bool echoes(Conn& conn, const Msg& msg) {
  // The message is queued once. The loop then sends whatever is pending, waits and reads, and
  // calling ctrl_send_pending on each turn gives a lost message its chance to go out again.
  ctrl_queue_msg(conn, msg);
  // Buffers hold at least 1500 bytes even when the lane settled on a smaller datagram such as
  // 1372, and grow with the datagram size up to the jumbo 8973.
  RecvPool pool =
      udp_recv_pool(conn.socket.gro_segments, std::max<uint64_t>(conn.datagram_size, 1500));
  std::vector<uint64_t> pns;
  const uint64_t deadline = clock_now_ns() + test::kLoopbackLimitNs;
  while (clock_now_ns() < deadline) {
    if (!ctrl_send_pending(conn, clock_now_ns(), pns).ok()) return false;
    if (!udp_wait_readable(conn.socket, 5 * kMs)) continue;
    Result<size_t> n = udp_recv(conn.socket, pool);
    // With n.ok() in the loop condition a failed receive counts as no packets and the wait goes
    // on. Packets that don't open or have another type are skipped too; a failed send is what ends
    // the wait before the deadline without an echo.
    for (size_t i = 0; n.ok() && i < *n; ++i) {
      // The buffer is cut to the received length first, because the tag stands at the end of the
      // packet and not at the end of the buffer.
      Result<OpenedPacket> p = conn_open_packet(conn, pool.buffer(i).first(pool.meta(i).len));
      if (!p.ok() || p->type != PacketType::Control) continue;
      Result<std::optional<Msg>> got = ctrl_recv(conn, p->payload);
      if (got.ok() && *got && **got == msg) return true;
    }
  }
  return false;
}

// An opened answer as hello_answer_settle reads it: header, nonce, body length, body.
Bytes opened_answer(uint32_t header_id, std::string_view body, size_t size = 1472) {
  // Filled with zeros, which is how the padding after a body looks in an opened answer.
  Bytes a(size, 0);
  header_encode(PacketType::HelloAnswer, 1, header_id, 0, a);
  // The length is two bytes, high byte first: a body of 300 bytes gives 0x01 and 0x2c. It records
  // the full body size, while the copy below is clamped so that an oversized body can't be written
  // past the end.
  a[kHelloAadLen] = static_cast<uint8_t>(body.size() >> 8);
  a[kHelloAadLen + 1] = static_cast<uint8_t>(body.size());
  std::memcpy(a.data() + kHelloBodyAt, body.data(), std::min(body.size(), size - kHelloBodyAt));
  return a;
}

// --- Sizes -----------------------------------------------------------------------------

TEST(HelloSizesTest, RoundsOfTheProbe) {
  using Rounds = std::vector<std::vector<uint64_t>>;
  const struct {
    uint64_t size;
    std::optional<uint64_t> first;
    // The outer list holds the tries in order, the inner one the sizes sent together in a try,
    // larger first. Above 1252 a size gets three tries and then 1252 gets three. At or below 1252
    // there is nothing smaller to fall back to, so one round remains, and a first size of 1400
    // doesn't change that.
    Rounds rounds;
  } cases[] = {
      {1472, 8972, {{8972, 1472}, {8972, 1472}, {8972, 1472}, {1252}, {1252}, {1252}}},
      {1452, std::nullopt, {{1452}, {1452}, {1452}, {1252}, {1252}, {1252}}},
      {1372, std::nullopt, {{1372}, {1372}, {1372}, {1252}, {1252}, {1252}}},
      {1253, std::nullopt, {{1253}, {1253}, {1253}, {1252}, {1252}, {1252}}},
      {1252, std::nullopt, {{1252}}},
      {1172, std::nullopt, {{1172}}},
      {1172, 1400, {{1400, 1172}}},
      {0, std::nullopt, {{0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(hello_size_candidates(c.size, c.first), c.rounds);
  }
}

// The MTU is capped at 9001 and then loses 28 bytes on IPv4 or 48 on IPv6: 20000 becomes 9001 - 28
// = 8973. The result counts as a first size when it exceeds the normal 1472 or 1452, so 1501 gives
// 1473 and 1500 gives none. A configured size ignores the MTU and loses 28 on either family, and
// 27 ends at 0 instead of wrapping around.
TEST(HelloSizesTest, FromTheConfiguredSizeOrThePathMtu) {
  const struct {
    uint64_t configured;
    bool ipv6;
    std::optional<int64_t> mtu;
    HelloSizes sizes;
  } cases[] = {
      {0, false, 9000, {1472, 8972}},
      {0, false, 20000, {1472, 8973}},
      {0, false, 65536, {1472, kLoopbackJumbo}},
      {0, false, 1501, {1472, 1473}},
      {0, false, 1500, {1472, std::nullopt}},
      {0, false, std::nullopt, {1472, std::nullopt}},
      {0, true, 1500, {1452, std::nullopt}},
      {0, true, 9000, {1452, 8952}},
      {0, true, 1280, {1452, std::nullopt}},
      {1400, false, 9000, {1372, std::nullopt}},
      {1400, true, std::nullopt, {1372, std::nullopt}},
      {1200, false, std::nullopt, {1172, std::nullopt}},
      {27, false, std::nullopt, {0, std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.configured << " v6=" << c.ipv6 << " mtu=" << c.mtu.value_or(-1));
    EXPECT_EQ(hello_sizes(c.configured, c.ipv6, c.mtu), c.sizes);
  }
}

TEST(HelloSizesTest, LoopbackPathMtuIsRead) {
  if (const auto why = test::without_jumbo_loopback(9002)) GTEST_SKIP() << *why;
  // 65536 on the device, read back as at most 65535.
  const std::optional<int64_t> mtu = path_mtu_to(*SockAddr::parse("127.0.0.1:9"));
  ASSERT_TRUE(mtu.has_value());
  // Above the 9001 cap, so on loopback the cap and not the path decides the first size. The tests
  // that expect 8973 rest on this.
  EXPECT_GT(*mtu, 9001);
}

// --- Bodies -----------------------------------------------------------------------------

TEST(HelloBodyTest, HelloBodiesKeepTheirKeyOrder) {
  // The three requests separate the optional keys. to_only has a max of 99 but no paths, and its
  // expected body shows that max is written along with want and not by itself.
  const ListenerRequest want{{"a/b", "c \"d\""}, 125000000, std::nullopt};
  const ListenerRequest to_only{{}, 99, "inbox"};
  const ListenerRequest both{{"x"}, 5, "sub/dir"};
  const struct {
    uint64_t size;
    uint64_t lanes;
    std::optional<std::string_view> client;
    const ListenerRequest* listener;
    // The exact text, since key order matters to the comparison. The case with the identity needs
    // the raw-string delimiter j, because its text contains a closing parenthesis followed by a
    // quote, which would end a plain raw string.
    std::string body;
  } cases[] = {
      {1472, 4, std::nullopt, nullptr,
       R"({"v":1,"size":1472,"lanes":4,"feat":["pace","until","checkprog"]})"},
      {8973, 1, kIdentity, nullptr,
       R"j({"v":1,"size":8973,"lanes":1,"client":"tarlume-desktop/2.17.0-dev.17 (linux; x86_64)",)j"
       R"("feat":["pace","until","checkprog"]})"},
      {1252, 2, std::nullopt, &want,
       R"({"v":1,"size":1252,"lanes":2,"feat":["pace","until","checkprog"],"want":["a/b","c \"d\""],)"
       R"("max":125000000})"},
      {1252, 2, std::nullopt, &to_only,
       R"({"v":1,"size":1252,"lanes":2,"feat":["pace","until","checkprog"],"to":"inbox"})"},
      {1252, 1, "c", &both,
       R"({"v":1,"size":1252,"lanes":1,"client":"c","feat":["pace","until","checkprog"],"want":["x"],"max":5,)"
       R"("to":"sub/dir"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hello_body_text(c.size, c.lanes, c.client, c.listener), c.body);
  }
}

TEST(HelloBodyTest, AnswerBodiesKeepTheirKeyOrder) {
  // 4294967295 is the largest 32-bit id and has to come out as a positive decimal number. The
  // calls below also show what is left out: an empty id list, a false pull or put and an absent
  // error write no key.
  const std::vector<uint32_t> ids = {7, 4294967295u};
  EXPECT_EQ(hello_answer_body(1, {}, {}),
            R"({"v":1,"lanes":1,"feat":["pace","until","checkprog"]})");
  EXPECT_EQ(hello_answer_body(2, ids, {}),
            R"({"v":1,"lanes":2,"ids":[7,4294967295],"feat":["pace","until","checkprog"]})");
  EXPECT_EQ(
      hello_answer_body(2, ids, {"no \"such\" path", true, true}),
      R"({"v":1,"lanes":2,"ids":[7,4294967295],"feat":["pace","until","checkprog"],"pull":true,"put":true,)"
      R"("error":"no \"such\" path"})");
  EXPECT_EQ(hello_answer_body(1, {}, {std::nullopt, false, true}),
            R"({"v":1,"lanes":1,"feat":["pace","until","checkprog"],"put":true})");
}

TEST(HelloBodyTest, ReadingIsStrictAboutTheObjectAndLaxAboutKeys) {
  // Keys in an order unlike the written one, an unknown key with a nested value, and a space and a
  // newline after the object: none of these may make the read fail.
  const std::optional<HelloBody> full = hello_body_read(
      R"({"v":1,"size":1472,"lanes":3,"ids":[1,2,3],"feat":["pace"],"client":"c","error":"e","to":"t",)"
      R"("want":["w"],"max":9,"pull":true,"put":true,"later":{"x":[1]}} )"
      "\n");
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->lanes, 3u);
  EXPECT_EQ(full->ids, (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(full->feat, std::vector<std::string>{"pace"});
  EXPECT_EQ(full->want, std::vector<std::string>{"w"});
  EXPECT_EQ(full->client, "c");
  EXPECT_EQ(full->error, "e");
  EXPECT_EQ(full->to, "t");
  EXPECT_EQ(full->max, 9u);
  EXPECT_TRUE(full->pull);
  EXPECT_TRUE(full->put);

  // An empty object is a valid body with nothing set. A lanes of null reads the same as a missing
  // one, whereas a null for pull is refused in the list below.
  const std::optional<HelloBody> empty = hello_body_read("{}");
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->lanes.has_value());
  EXPECT_TRUE(empty->ids.empty());
  EXPECT_FALSE(empty->pull);
  EXPECT_FALSE(hello_body_read(R"({"lanes":null})")->lanes.has_value());

  // These are refused as a whole and not read in part. Among them are a repeated key, a number
  // given as text, an id of 4294967296, which is one past 32 bits, a negative id, and text other
  // than white space after the closing brace.
  for (const char* bad :
       {"", "not json", R"({"lanes":1,"lanes":2})", R"({"lanes":"2"})", R"({"ids":[4294967296]})",
        R"({"ids":[-1]})", R"({"pull":1})", R"({"pull":null})", R"({"feat":"pace"})", "{} x",
        R"({"lanes":1})"
        "}"}) {
    EXPECT_FALSE(hello_body_read(bad).has_value()) << bad;
  }
  // An unknown key's value nests no deeper than a read one: 127 levels in all.
  for (const size_t levels : {126, 127, 5000}) {
    // The body's own object is one level, so 126 arrays make 127 levels and pass, while 127 arrays
    // make 128 and fail. The 5000 case checks that very deep input comes back as unreadable
    // instead of using up the stack.
    const std::string body = R"({"lanes":2,"later":)" + std::string(levels, '[') +
                             std::string(levels, ']') + "}";
    EXPECT_EQ(hello_body_read(body).has_value(), levels < 127) << levels;
  }
}

// --- Building and checking answers ----------------------------------------------------------

TEST(HelloAnswerTest, BuildsASealedAnswerOfTheHelloSize) {
  const Prk master = derive_session_master(test_secret(), nonce_of(1), nonce_of(2));
  PacketKey key = derive_answer_key(master);
  const std::vector<uint32_t> ids = {11, 12};
  // Packet number 5 and lane id 11 must turn up in the header, which stays readable without the
  // key, as does the server nonce right behind it.
  Result<Bytes> answer =
      hello_answer_build(key, 5, 11, nonce_of(2), 1472, 2, ids, {std::nullopt, true, false});
  ASSERT_TRUE(answer.ok()) << answer.error().text();
  ASSERT_EQ(answer->size(), 1472u);
  EXPECT_EQ(*header_decode(*answer), (PacketHeader{PacketType::HelloAnswer, 1, 11, 5}));
  const Nonce server = nonce_of(2);
  EXPECT_TRUE(std::equal(server.begin(), server.end(), answer->begin() + kHeaderLen));

  // Opening decrypts in place, so it gets a copy. The key is derived a second time from the same
  // master, as a receiver would do it, and the packet number given to open() has to be the one the
  // answer was sealed with.
  Bytes opened = *answer;
  PacketKey check = derive_answer_key(master);
  ASSERT_TRUE(check.open(5, opened, kHelloAadLen).ok());
  const std::string body = hello_answer_body(2, ids, {std::nullopt, true, false});
  // The opened layout is 16 bytes of header, 16 of nonce, two length bytes at 32 and 33, the body
  // from 34, zeros, and the tag at the end.
  EXPECT_EQ((size_t{opened[32]} << 8 | opened[33]), body.size());
  EXPECT_EQ(std::string(opened.begin() + kHelloBodyAt,
                        opened.begin() + kHelloBodyAt + static_cast<long>(body.size())),
            body);
  // The padding has to be zero from the end of the body up to the tag, whose kTagLen bytes are
  // left out of the check.
  EXPECT_TRUE(std::all_of(opened.begin() + kHelloBodyAt + static_cast<long>(body.size()),
                          opened.end() - kTagLen, [](uint8_t b) { return b == 0; }));
}

TEST(HelloAnswerTest, ALongRefusalIsCutToFit) {
  PacketKey key = derive_answer_key(derive_session_master(test_secret(), nonce_of(1), nonce_of(2)));
  // Cyrillic letters take two bytes each, so a cut at a byte limit can fall inside one; the
  // settled error must still decode and be a prefix of this text. The word has 11 bytes with its
  // space, so the loop stops at 2002.
  std::string refusal;
  while (refusal.size() < 2000) refusal += "чужой ";
  Result<Bytes> answer =
      hello_answer_build(key, 0, 1, nonce_of(2), 1232, 1, {}, {refusal, false, false});
  ASSERT_TRUE(answer.ok()) << answer.error().text();
  PacketKey check =
      derive_answer_key(derive_session_master(test_secret(), nonce_of(1), nonce_of(2)));
  ASSERT_TRUE(check.open(0, *answer, kHelloAadLen).ok());
  Result<SettledAnswer> settled = hello_answer_settle(*answer, 1, false, 1);
  ASSERT_TRUE(settled.ok());
  ASSERT_TRUE(settled->answer.error.has_value()) << "the cut refusal still decodes";
  // 1232 bytes less 34 in front of the body and 16 for the tag leave 1182 for the JSON. More than
  // 1000 bytes of the refusal must survive, which rules out cutting far more than needed.
  EXPECT_GT(settled->answer.error->size(), 1000u);
  EXPECT_EQ(refusal.rfind(*settled->answer.error, 0), 0u);

  // 90 bytes leave 40 for the body, but the body for these arguments is 53 bytes long and has no
  // refusal text to shorten. The build then reports an error and gives no answer.
  Result<Bytes> unfit = hello_answer_build(key, 0, 1, nonce_of(2), 90, 1, {}, {});
  ASSERT_FALSE(unfit.ok());
  EXPECT_EQ(unfit.error().text(), "a hello answer cannot fit 90 bytes");
}

TEST(HelloAnswerTest, TheCheckRefusesEverythingButAValidAnswer) {
  const Nonce client = nonce_of(1);
  const Nonce server = nonce_of(2);
  const Prk master = derive_session_master(test_secret(), client, server);
  // Makes a sound answer with packet number 3 under a newly derived key, so the cases share no key
  // state and a refusal comes from the size, the id or the flipped byte.
  const auto make = [&](size_t size, uint32_t id) {
    PacketKey key = derive_answer_key(master);
    return *hello_answer_build(key, 3, id, server, size, 1, {}, {});
  };
  const struct {
    const char* name;
    size_t size;
    uint32_t id;
    // Empty when the server names the lanes, because the client can't know the id in advance and
    // takes what the header says. Otherwise the header must carry exactly this id.
    std::optional<uint32_t> expect_id;
    size_t flip_at;  // a byte XORed with `flip`, when flip is not 0
    uint8_t flip;
    bool accepted;
  } cases[] = {
      {"1232 bytes", 1232, kConnId, kConnId, 0, 0, true},
      {"1231 bytes", 1231, kConnId, kConnId, 0, 0, false},
      {"jumbo", 8973, kConnId, kConnId, 0, 0, true},
      {"another lane", 1472, kConnId + 1, kConnId, 0, 0, false},
      {"any lane when the server names them", 1472, 99, std::nullopt, 0, 0, true},
      {"a hello", 1472, kConnId, kConnId, 0, 0x03, false},
      {"version 2", 1472, kConnId, kConnId, 0, 0x10, false},
      {"packet number 2^62", 1472, kConnId, kConnId, 8, 0x40, false},
      {"tampered nonce", 1472, kConnId, kConnId, 20, 0x01, false},
      {"tampered body", 1472, kConnId, kConnId, 40, 0x01, false},
      {"tampered tag", 1472, kConnId, kConnId, 1471, 0x80, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes d = make(c.size, c.id);
    // A flip of 0 changes nothing, which is how the untouched cases pass through here. Offsets 0
    // and 8 hit the header, where 0x40 in the top byte of the packet number adds 2^62 to the 3;
    // offset 20 is in the nonce, 40 in the sealed body, and 1471 is the last byte of the tag.
    d[c.flip_at] ^= c.flip;
    const std::optional<Prk> got = hello_answer_open(d, test_secret(), client, c.expect_id);
    EXPECT_EQ(got.has_value(), c.accepted);
    if (got) {
      // The master isn't sent. The client derives it from the secret, its own nonce and the server
      // nonce in the answer, and has to arrive at the value the server started from.
      EXPECT_EQ(*got, master);
    }
  }
  // One byte short of the 32 that header and nonce take up, so the nonce isn't there in full. It
  // has to be refused without reading past the end.
  Bytes tiny(31, 0x32);
  EXPECT_FALSE(hello_answer_open(tiny, test_secret(), client, kConnId).has_value());
  std::array<uint8_t, kSecretLen> other = test_secret();
  other[0] ^= 1;
  // An answer that would open under the right secret. One flipped bit in the secret leads to
  // another key, under which the tag no longer matches.
  Bytes d = make(1472, kConnId);
  EXPECT_FALSE(hello_answer_open(d, other, client, kConnId).has_value())
      << "another session secret";
}

// Lane counts are held between 1 and the count asked for; a count of 0, a missing key and a body
// that doesn't decode give 1. Without server_names the client keeps its own id. With it, the first
// named id has to equal the one in the header and there must be an id for each lane. A case with
// an error text ignores the expected lanes, id and features.
TEST(HelloAnswerTest, SettlingTheLanes) {
  const struct {
    const char* name;
    Bytes answer;
    uint64_t requested;
    bool server_names;
    std::string error;
    uint64_t lanes;
    uint32_t conn_id;
    size_t features;
  } cases[] = {
      {"no lanes key", opened_answer(5, R"({"v":1})"), 4, false, "", 1, kConnId, 0},
      {"lanes 0", opened_answer(5, R"({"lanes":0})"), 4, false, "", 1, kConnId, 0},
      {"more than asked", opened_answer(5, R"({"lanes":8})"), 4, false, "", 4, kConnId, 0},
      {"fewer than asked", opened_answer(5, R"({"lanes":2})"), 4, false, "", 2, kConnId, 0},
      {"asked for none", opened_answer(5, R"({"lanes":8})"), 0, false, "", 1, kConnId, 0},
      {"features", opened_answer(5, R"({"lanes":1,"feat":["pace","until","checkprog"]})"), 1, false,
       "", 1, kConnId, 3},
      {"empty body", opened_answer(5, "{}"), 2, false, "", 1, kConnId, 0},
      {"not json", opened_answer(5, "lanes=4"), 4, false, "", 1, kConnId, 0},
      {"length beyond the answer",
       [] {
         // The body by itself would grant 4 lanes. The overwritten length says 0x04bf = 1215
         // bytes, more than the buffer has after offset 34, so the body must not be read and the
         // default of one lane applies.
         Bytes a = opened_answer(5, R"({"lanes":4})", 1232);
         a[32] = 0x04;
         a[33] = 0xbf;  // 1215 + 34 > 1232
         return a;
       }(),
       4, false, "", 1, kConnId, 0},
      {"17 ids",
       opened_answer(5, R"({"lanes":1,"ids":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17]})"), 1,
       false, "the server named more lanes than the limit of 16", 0, 0, 0},
      {"16 ids", opened_answer(5, R"({"lanes":1,"ids":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16]})"),
       1, false, "", 1, kConnId, 0},
      {"named lanes", opened_answer(21, R"({"lanes":2,"ids":[21,22]})"), 2, true, "", 2, 21, 0},
      {"named lanes, one missing", opened_answer(21, R"({"lanes":3,"ids":[21,22]})"), 3, true,
       "the server did not name every lane of the session", 0, 0, 0},
      {"named lanes, none at all", opened_answer(21, "{}"), 1, true,
       "the server did not name every lane of the session", 0, 0, 0},
      {"named lanes, another first", opened_answer(21, R"({"lanes":2,"ids":[22,21]})"), 2, true,
       "the server's answer names a different first lane", 0, 0, 0},
      {"an id twice", opened_answer(5, R"({"lanes":3,"ids":[7,8,7]})"), 3, false,
       "the server named one lane twice", 0, 0, 0},
      {"named lanes, an id twice", opened_answer(21, R"({"lanes":2,"ids":[21,21]})"), 2, true,
       "the server named one lane twice", 0, 0, 0},
      {"named lanes, a spare id twice", opened_answer(21, R"({"lanes":1,"ids":[21,22,22]})"), 1,
       true, "the server named one lane twice", 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A repeated id fails the answer even where it isn't needed: with one lane granted, ids 21, 22
    // and 22 are still refused. kConnId is the client's own id here, so seeing it in a result
    // means that no named id replaced it.
    Result<SettledAnswer> got = hello_answer_settle(c.answer, c.requested, c.server_names, kConnId);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(got->answer.lanes, c.lanes);
    EXPECT_EQ(got->conn_id, c.conn_id);
    EXPECT_EQ(got->features.size(), c.features);
  }
  // A refusal text doesn't fail the settling. It is handed on next to the grant, so a caller has
  // to look at answer.error as well as at ok().
  Result<SettledAnswer> grant = hello_answer_settle(
      opened_answer(5, R"({"lanes":1,"pull":true,"put":true,"error":"no"})"), 1, false, kConnId);
  ASSERT_TRUE(grant.ok());
  EXPECT_TRUE(grant->answer.pull);
  EXPECT_TRUE(grant->answer.put);
  EXPECT_EQ(grant->answer.error, "no");
}

// --- Pinned bytes ----------------------------------------------------------------------------

template <size_t N>
std::array<uint8_t, N> counting(uint8_t first) {
  std::array<uint8_t, N> a{};
  // One step up per byte: a first byte of 0x20 gives 0x20, 0x21, 0x22. The secret and the two
  // nonces of the vectors are made this way from different starts.
  for (size_t i = 0; i < N; ++i) a[i] = static_cast<uint8_t>(first + i);
  return a;
}

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// The inputs of hello_vectors.txt.
struct Pinned {
  // Named byte strings. A lookup with v[...] adds an empty entry for a name that isn't there, so a
  // missing vector shows up as a failed comparison.
  std::map<std::string, Bytes> v = test::load_vectors(test::data_dir() + "/engine/hello_vectors.txt");
  std::array<uint8_t, kSecretLen> secret = counting<kSecretLen>(0x00);
  Nonce client = counting<kHandshakeNonceLen>(0x20);
  Nonce server = counting<kHandshakeNonceLen>(0x30);
  ListenerRequest listener{{"docs/a b.txt"}, 125000000, "inbox"};
  // The first id is also the lane id in the answer's header, which settling demands when the
  // server names the lanes.
  std::vector<uint32_t> ids = {0x01020304, 0x01020305};
  AnswerGrant grant{std::nullopt, true, true};
  // The id a hello carries while the server has yet to name the lanes. It differs from both named
  // ids, so a test can see that settling replaced it.
  static constexpr uint32_t kPlaceholderId = 0x0a0b0c0d;
  static constexpr uint64_t kHelloPn = 2;
};

// Secret, nonces and packet numbers are fixed, so building gives the same packets on each run and
// they can be compared byte for byte. A change in key derivation, key order, padding or header
// layout shows here even if client and peer still agree with each other.
TEST(HelloVectorsTest, AHelloAndAnAnswerAreBuiltAsPinned) {
  Pinned p;
  const std::string body = hello_body_text(1252, 4, "tarlume-test/1", &p.listener);
  EXPECT_EQ(bytes_of(body), p.v["hello_body"]);
  PacketKey hello_key = derive_hello_key(p.secret, p.client);
  Bytes hello(1252);
  ASSERT_TRUE(hello_packet_write(hello_key, PacketType::Hello, 0, Pinned::kPlaceholderId,
                                 Pinned::kHelloPn, p.client, body, hello)
                  .ok());
  // Compared as hex, so that a mismatch prints as readable text.
  EXPECT_EQ(hex_encode(hello), hex_encode(p.v["hello"]));

  EXPECT_EQ(bytes_of(hello_answer_body(2, p.ids, p.grant)), p.v["answer_body"]);
  PacketKey answer_key = derive_answer_key(derive_session_master(p.secret, p.client, p.server));
  Result<Bytes> answer =
      hello_answer_build(answer_key, 0, p.ids[0], p.server, 1252, 2, p.ids, p.grant);
  ASSERT_TRUE(answer.ok()) << answer.error().text();
  EXPECT_EQ(hex_encode(*answer), hex_encode(p.v["answer"]));
}

TEST(HelloVectorsTest, ThePinnedBytesReadBackAsTheirFields) {
  Pinned p;
  // A copy to be opened in place. The nonce is read out of the packet before that, since the hello
  // key is derived from the secret and this nonce.
  Bytes hello = p.v["hello"];
  ASSERT_EQ(hello.size(), 1252u);
  EXPECT_EQ(*header_decode(hello),
            (PacketHeader{PacketType::Hello, 0, Pinned::kPlaceholderId, Pinned::kHelloPn}));
  Nonce nonce{};
  std::memcpy(nonce.data(), hello.data() + kHeaderLen, nonce.size());
  EXPECT_EQ(nonce, p.client);
  PacketKey hello_key = derive_hello_key(p.secret, nonce);
  ASSERT_TRUE(hello_key.open(Pinned::kHelloPn, hello, kHelloAadLen).ok());
  const size_t len = size_t{hello[kHelloAadLen]} << 8 | hello[kHelloAadLen + 1];
  ASSERT_EQ(len, p.v["hello_body"].size());
  const std::string body(hello.begin() + kHelloBodyAt, hello.begin() + static_cast<long>(kHelloBodyAt + len));
  EXPECT_EQ(bytes_of(body), p.v["hello_body"]);
  EXPECT_TRUE(std::all_of(hello.begin() + static_cast<long>(kHelloBodyAt + len), hello.end() - kTagLen,
                          [](uint8_t b) { return b == 0; }));
  const std::optional<HelloBody> asked = hello_body_read(body);
  ASSERT_TRUE(asked.has_value());
  EXPECT_EQ(asked->lanes, 4u);
  EXPECT_EQ(asked->client, "tarlume-test/1");
  EXPECT_EQ(asked->feat, (std::vector<std::string>{"pace", "until", "checkprog"}));
  EXPECT_EQ(asked->want, p.listener.want);
  EXPECT_EQ(asked->max, p.listener.max);
  EXPECT_EQ(asked->to, p.listener.to);

  Bytes answer = p.v["answer"];
  ASSERT_EQ(answer.size(), 1252u);
  EXPECT_EQ(*header_decode(answer), (PacketHeader{PacketType::HelloAnswer, 1, p.ids[0], 0}));
  // Opens the answer in place and gives back the master; the settling below then reads the plain
  // body from the same buffer. In the other order it would look for JSON in sealed bytes.
  const std::optional<Prk> master = hello_answer_open(answer, p.secret, p.client, std::nullopt);
  ASSERT_TRUE(master.has_value());
  EXPECT_EQ(*master, derive_session_master(p.secret, p.client, p.server));
  // Four lanes are asked for and the pinned answer grants two, so two is the result. With server
  // names on, the placeholder gives way to ids[0].
  Result<SettledAnswer> settled = hello_answer_settle(answer, 4, true, Pinned::kPlaceholderId);
  ASSERT_TRUE(settled.ok()) << settled.error().text();
  EXPECT_EQ(settled->conn_id, p.ids[0]);
  EXPECT_EQ(settled->answer.lanes, 2u);
  EXPECT_EQ(settled->answer.ids, p.ids);
  EXPECT_TRUE(settled->answer.pull);
  EXPECT_TRUE(settled->answer.put);
  EXPECT_FALSE(settled->answer.error.has_value());
  EXPECT_EQ(settled->features, (std::vector<std::string>{"pace", "until", "checkprog"}));
  const size_t answer_len = size_t{answer[kHelloAadLen]} << 8 | answer[kHelloAadLen + 1];
  EXPECT_EQ(Bytes(answer.begin() + kHelloBodyAt, answer.begin() + static_cast<long>(kHelloBodyAt + answer_len)),
            p.v["answer_body"]);
}

// --- The answering side --------------------------------------------------------------------

// An answering connection whose answers go to `client`, with a way to make hellos.
struct Answering {
  // Members are initialised in the order they are declared, and later ones use earlier ones: the
  // nonces feed the master, and conn needs the master and the address of client. Keep that order
  // when adding or moving a member.
  LaneSocket client = bound();
  Nonce client_nonce = nonce_of(9);
  Nonce server_nonce = nonce_of(40);
  Prk master = derive_session_master(test_secret(), client_nonce, server_nonce);
  Conn conn{master, Direction::ServerToClient, bound(), local_of(client), 77};

  Answering() {
    conn.answering = true;
    // The state of a lane that has taken a hello but sent no answer yet. The tests count on ids 77
    // and 78, two lanes, a hello id of 1234, and a grant of put without pull.
    conn.hello_state =
        std::make_unique<HelloState>(HelloState{derive_hello_key(test_secret(), client_nonce),
                                                derive_answer_key(master),
                                                client_nonce,
                                                server_nonce,
                                                {77, 78},
                                                {},
                                                std::nullopt,
                                                0,
                                                2,
                                                1234,
                                                false,
                                                true});
  }

  // Seals a hello as the client would, under the key that belongs to client_nonce. The default id
  // 1234 is the one the state accepts; another id or type, or a size under 1232, gives a properly
  // sealed packet that must still be ignored.
  Bytes hello(size_t size, uint64_t pn = 0, uint32_t id = 1234,
              PacketType type = PacketType::Hello) const {
    PacketKey key = derive_hello_key(test_secret(), client_nonce);
    Bytes d(size);
    EXPECT_TRUE(hello_packet_write(key, type, 1, id, pn, client_nonce,
                                   hello_body_text(size, 2, std::nullopt, nullptr), d)
                    .ok());
    return d;
  }

  // What reached the client within 100 ms.
  std::vector<Bytes> answers() {
    // The wait starts over after each batch, so the loop ends at the first 100 ms without a
    // datagram. A test that expects silence therefore pays those 100 ms in full.
    std::vector<Bytes> out;
    RecvPool pool = udp_recv_pool(1, 9216);
    while (udp_wait_readable(client, 100 * kMs)) {
      Result<size_t> n = udp_recv(client, pool);
      for (size_t i = 0; n.ok() && i < *n; ++i) {
        out.emplace_back(pool.received(i).begin(), pool.received(i).end());
      }
    }
    return out;
  }
};

TEST(HelloReanswerTest, SameSizeSameBytesNewSizeNextNumber) {
  Answering a;
  // The repeat has packet number 1 and not 0, yet must bring back the first answer byte for byte:
  // the size picks the kept answer, not the number of the hello.
  for (Bytes h : {a.hello(1472, 0), a.hello(1472, 1), a.hello(1252, 2)}) {
    ASSERT_TRUE(hello_reanswer(a.conn, h).ok());
  }
  const std::vector<Bytes> got = a.answers();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], got[1]);
  EXPECT_EQ(got[0].size(), 1472u);
  EXPECT_EQ(got[2].size(), 1252u);
  EXPECT_EQ(header_decode(got[0])->pn, 0u);
  // The third answer is the second one to be sealed, so it takes number 1 although its hello has
  // number 2. One number must not seal two different answers under the same key.
  EXPECT_EQ(header_decode(got[2])->pn, 1u);
  EXPECT_EQ(a.conn.hello_state->answers.size(), 2u);
  EXPECT_EQ(a.conn.hello_state->next_answer_pn, 2u);

  Bytes answer = got[2];
  ASSERT_TRUE(hello_answer_open(answer, test_secret(), a.client_nonce, 77).has_value());
  // The client's own id is 0 here and server names are on, so the result rests on the ids in the
  // body, whose first matches the 77 of the header. Four lanes are asked for and two are granted.
  Result<SettledAnswer> settled = hello_answer_settle(answer, 4, true, 0);
  ASSERT_TRUE(settled.ok()) << settled.error().text();
  EXPECT_EQ(settled->answer.ids, (std::vector<uint32_t>{77, 78}));
  EXPECT_EQ(settled->answer.lanes, 2u);
  EXPECT_TRUE(settled->answer.put);
  EXPECT_FALSE(settled->answer.pull);
}

TEST(HelloReanswerTest, AnswersNothingElse) {
  const struct {
    const char* name;
    size_t size;
    uint32_t hello_id;
    PacketType type;
    size_t flip_at;  // a byte XORed with 1, when not 0
  } cases[] = {
      {"under 1232 bytes", 1231, 1234, PacketType::Hello, 0},
      {"another hello id", 1472, 1235, PacketType::Hello, 0},
      {"a hello answer", 1472, 1234, PacketType::HelloAnswer, 0},
      {"a control packet", 1472, 1234, PacketType::Control, 0},
      {"another nonce", 1472, 1234, PacketType::Hello, 16},
      {"tampered", 1472, 1234, PacketType::Hello, 100},
  };
  Answering a;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes d = a.hello(c.size, 0, c.hello_id, c.type);
    // Offset 16 is the first byte of the nonce, so that hello names a client nonce other than the
    // stored one. Offset 100 lies in the sealed part, where a changed bit breaks the tag.
    if (c.flip_at != 0) d[c.flip_at] ^= 1;
    // Ignoring a packet counts as success, so a stray or damaged datagram doesn't end the
    // connection.
    ASSERT_TRUE(hello_reanswer(a.conn, d).ok());
  }
  Bytes tiny(20, 0x31);
  ASSERT_TRUE(hello_reanswer(a.conn, tiny).ok());
  // One look after the loop is enough, as the cases share the connection and the client socket.
  // The number must stay 0 as well: an ignored hello uses up no answer number.
  EXPECT_TRUE(a.answers().empty());
  EXPECT_EQ(a.conn.hello_state->next_answer_pn, 0u);

  Bytes good = a.hello(1472);
  ASSERT_TRUE(hello_reanswer(a.conn, good).ok());
  EXPECT_EQ(a.answers().size(), 1u) << "the same connection still answers a good hello";

  // Without the state there are no handshake keys or kept answers to work from. The call must then
  // send nothing and still report success, even for a hello that was good a moment ago.
  a.conn.hello_state.reset();
  Bytes again = a.hello(1472);
  ASSERT_TRUE(hello_reanswer(a.conn, again).ok());
  EXPECT_TRUE(a.answers().empty()) << "a connection without hello state never answers";
}

// --- Against the test peer -------------------------------------------------------------------

TEST(ClientHandshakeTest, LoopbackSettlesOnTheLargestSize) {
  if (const auto why = test::without_jumbo_loopback()) GTEST_SKIP() << *why;
  std::unique_ptr<UdpPeer> peer = start_peer();
  Result<Handshake> hs = handshake_with(peer->address());
  ASSERT_TRUE(hs.ok()) << hs.error().text();
  Conn& conn = hs->conn;
  EXPECT_EQ(conn.datagram_size, kLoopbackJumbo);
  EXPECT_EQ(conn.socket.session_payload, kLoopbackJumbo);
  EXPECT_EQ(conn.conn_id, kConnId);
  EXPECT_EQ(conn.peer, peer->address());
  EXPECT_EQ(conn.peer_features, (std::vector<std::string>{"pace", "until", "checkprog"}));
  EXPECT_FALSE(conn.answering);
  EXPECT_EQ(conn.hello_state, nullptr);
  // The lane counts its packets from 0 again, apart from the hellos, which took 0 and 1.
  EXPECT_EQ(conn.next_pn, 0u);
  EXPECT_EQ(conn.rto, kCtrlInitialRtoNs);
  EXPECT_GT(conn.last_recv_ns, 0u);
  EXPECT_EQ(hs->answer.lanes, 1u);
  EXPECT_TRUE(hs->answer.ids.empty());

  // Both sizes of the first try went out back to back, the jumbo one first.
  const std::vector<testpeer::SeenHello> seen = hellos_when(*peer, 2);
  // The handshake can return on the first answer, before the peer has recorded the second hello;
  // hence the wait for two above.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].size, kLoopbackJumbo);
  EXPECT_EQ(seen[0].pn, 0u);
  // Flag 1 goes with an id the client chose itself. A hello that leaves the naming to the server
  // carries 0, as the test of the server-named lanes checks.
  EXPECT_EQ(seen[0].flag, 1u);
  EXPECT_EQ(seen[0].conn_id, kConnId);
  EXPECT_EQ(seen[1].size, 1472u);
  EXPECT_EQ(seen[1].pn, 1u);
  EXPECT_EQ(seen[1].client_nonce, seen[0].client_nonce);
  EXPECT_EQ(hello_body_read(seen[0].body)->lanes, 1u);

  EXPECT_TRUE(echoes(conn, until(5)));
  EXPECT_EQ(peer->messages(), std::vector<Msg>{until(5)});
}

TEST(ClientHandshakeTest, Ipv6LoopbackProbesWithItsLargerOverhead) {
  if (const auto why = test::without_jumbo_loopback()) GTEST_SKIP() << *why;
  // The bind tells whether the machine has IPv6 loopback, and the same socket then goes into the
  // handshake. handshake_with is no use here, since it binds to IPv4.
  Result<LaneSocket> probe = udp_bind(*SockAddr::parse("[::1]:0"));
  if (!probe.ok()) GTEST_SKIP() << "no IPv6 loopback here: " << probe.error().text();
  UdpPeerOptions o;
  o.listen = "[::1]:0";
  std::unique_ptr<UdpPeer> peer = start_peer(o);
  Result<Handshake> hs = client_handshake(std::move(probe).value(), peer->address(), test_secret(),
                                          0, 3000 * kMs, 1, false, kConnId, std::nullopt);
  ASSERT_TRUE(hs.ok()) << hs.error().text();
  // 9001 less 48 is 8953, which is 20 bytes under the IPv4 figure because the IPv6 header is that
  // much longer.
  EXPECT_EQ(hs->conn.datagram_size, kHelloMtuCap - kUdpOverheadV6);
  EXPECT_EQ(hello_sizes_seen(*peer).front(), kHelloMtuCap - kUdpOverheadV6);
  EXPECT_TRUE(echoes(hs->conn, until(2)));
}

// The socket's path-MTU discovery mode, -1 when it cannot be read.
int pmtu_mode(const LaneSocket& socket, bool v6) {
  int mode = -1;
  socklen_t len = sizeof mode;
  // IPv4 and IPv6 keep this option at different levels and under different names, so the choice
  // has to match the socket's family.
  if (::getsockopt(socket.fd.get(), v6 ? IPPROTO_IPV6 : IPPROTO_IP,
                   v6 ? IPV6_MTU_DISCOVER : IP_MTU_DISCOVER, &mode, &len) != 0) {
    return -1;
  }
  return mode;
}

// Probing sets the don't-fragment probe mode for the hellos; the lane then carries data
// under the kernel's own path-MTU discovery. The socket starts in a third mode, so that
// a handshake that never probed or never gave the mode back is told apart.
TEST(ClientHandshakeTest, ThePathMtuModeIsBackAtWantAfterProbing) {
  const struct {
    const char* name;
    const char* at;
    uint64_t configured;
    // The mode expected after the handshake. With 1400 configured a round has one size and nothing
    // is probed, so the DONT set below must still be there.
    int after;
  } cases[] = {
      {"probing on IPv4", "127.0.0.1:0", 0, IP_PMTUDISC_WANT},
      {"one size a round leaves the mode alone", "127.0.0.1:0", 1400, IP_PMTUDISC_DONT},
      {"probing on IPv6", "[::1]:0", 0, IPV6_PMTUDISC_WANT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool v6 = c.at[0] == '[';
    Result<LaneSocket> socket = udp_bind(*SockAddr::parse(c.at));
    // A machine without IPv6 loses this case alone. A failed IPv4 bind is a real failure and stops
    // at the assert.
    if (!socket.ok() && v6) continue;  // no IPv6 loopback here
    ASSERT_TRUE(socket.ok()) << socket.error().text();
    const int dont = v6 ? IPV6_PMTUDISC_DONT : IP_PMTUDISC_DONT;
    ASSERT_EQ(::setsockopt(socket->fd.get(), v6 ? IPPROTO_IPV6 : IPPROTO_IP,
                           v6 ? IPV6_MTU_DISCOVER : IP_MTU_DISCOVER, &dont, sizeof dont),
              0);
    UdpPeerOptions o;
    o.listen = v6 ? "[::1]:0" : "127.0.0.1:0";
    std::unique_ptr<UdpPeer> peer = start_peer(o);
    ASSERT_NE(peer, nullptr);
    Result<Handshake> hs = client_handshake(std::move(socket).value(), peer->address(),
                                            test_secret(), c.configured, 3000 * kMs, 1, false,
                                            kConnId, std::nullopt);
    ASSERT_TRUE(hs.ok()) << hs.error().text();
    EXPECT_EQ(pmtu_mode(hs->conn.socket, v6), c.after);
  }
}

TEST(ClientHandshakeTest, APeerSilentAfterTheHandshakeCostsConnSendErrorItsFullWait) {
  UdpPeerOptions o;
  o.silent_after_handshake = true;
  std::unique_ptr<UdpPeer> peer = start_peer(o);
  Result<Handshake> hs = handshake_with(peer->address());
  ASSERT_TRUE(hs.ok()) << hs.error().text();
  const uint64_t start = clock_now_ns();
  conn_send_error(hs->conn, "stopped by the user");
  // The lane is up but no acknowledgement comes, so conn_send_error has to hold on for its whole
  // wait before it gives up. The check has no upper bound, since a loaded machine can take longer.
  EXPECT_GE(clock_now_ns() - start, kCtrlErrorWaitNs);
  EXPECT_TRUE(peer->messages().empty());
}

TEST(ClientHandshakeTest, ANarrowPathSettlesAt1472) {
  if (const auto why = test::without_jumbo_loopback()) GTEST_SKIP() << *why;
  UdpPeerOptions o;
  // Drops the hello of 8973 bytes and lets 1472 through, much as a 1500-byte path would. Both go
  // out in the first try, so the smaller one can be answered without a second round.
  o.drop_above = 1500;
  std::unique_ptr<UdpPeer> peer = start_peer(o);
  Result<Handshake> hs = handshake_with(peer->address());
  ASSERT_TRUE(hs.ok()) << hs.error().text();
  EXPECT_EQ(hs->conn.datagram_size, 1472u);
  EXPECT_GE(peer->dropped(), 1u);
  EXPECT_TRUE(echoes(hs->conn, until(6)));
}

TEST(ClientHandshakeTest, AConfiguredSizeIsTriedAsIs) {
  std::unique_ptr<UdpPeer> peer = start_peer();
  Call call;
  call.configured = 1400;
  Result<Handshake> hs = handshake_with(peer->address(), call);
  ASSERT_TRUE(hs.ok()) << hs.error().text();
  EXPECT_EQ(hs->conn.datagram_size, 1372u);
  // One hello and not two: 1400 less 28 is sent without a larger probe beside it.
  EXPECT_EQ(hello_sizes_seen(*peer), std::vector<uint64_t>{1372});
}

TEST(ClientHandshakeTest, NoAnswerFailsAtTheEndOfTheWaitThatPassesTheLimit) {
  if (const auto why = test::without_jumbo_loopback()) GTEST_SKIP() << *why;
  UdpPeerOptions o;
  o.never_answer = true;
  std::unique_ptr<UdpPeer> peer = start_peer(o);
  const uint64_t start = clock_now_ns();
  Result<Handshake> hs = handshake_with(peer->address());
  const uint64_t took = clock_now_ns() - start;
  ASSERT_FALSE(hs.ok());
  EXPECT_EQ(hs.error().text(),
            "no answer from " + peer->address().text() + " over UDP. Check that UDP port " +
                std::to_string(peer->address().port()) +
                " is open on the server and that nothing blocks UDP on the path");
  // Strictly more than the limit, because the limit is looked at after a wait has ended: the
  // handshake gives up at the end of the wait that crosses 3 s and not in the middle of it.
  EXPECT_GT(took, 3000 * kMs);
  // Ten tries of 300 ms: three of both sizes, then 1252 alone. Every wait lasts its
  // 300 ms, so the end of the eleventh is past the limit however slow the machine: a
  // client that gives up at the first wait past the limit sends at most 17 hellos.
  // A loaded machine stretches the waits and sends fewer: only the first seven (four
  // tries) are owed, which any machine that ends a try within 750 ms sends.
  const std::vector<uint64_t> seen = hello_sizes_seen(*peer);
  ASSERT_GE(seen.size(), 7u);
  EXPECT_LE(seen.size(), 17u);
  EXPECT_EQ(std::vector<uint64_t>(seen.begin(), seen.begin() + 7),
            (std::vector<uint64_t>{kLoopbackJumbo, 1472, kLoopbackJumbo, 1472, kLoopbackJumbo, 1472,
                                   1252}));
}

// The waits and the limit go by the clock the driver is given. With every reading a
// second after the last, no wait for an answer lasts, and each try reads three times
// (the wait's deadline, the wait, the limit): the check after the fourth try is the
// first past 10 s.
TEST(ClientHandshakeTest, TheLimitGoesByTheGivenClock) {
  UdpPeerOptions o;
  o.never_answer = true;
  std::unique_ptr<UdpPeer> peer = start_peer(o);
  test::FakeClock clock;
  clock.set_tick(1000 * kMs);
  Result<Handshake> hs = client_handshake(bound(), peer->address(), test_secret(), 1400, 10000 * kMs, 1, false,
                                          kConnId, std::nullopt, clock.clock());
  ASSERT_FALSE(hs.ok());
  EXPECT_EQ(hs.error().text().rfind("no answer from ", 0), 0u) << hs.error().text();
  // On the fake clock the client may be done before the peer has read its socket. hellos_when
  // waits in real time for the fourth hello, and the exact list is compared after that.
  EXPECT_EQ(hellos_when(*peer, 4).size(), 4u);
  // Three tries of the configured size, then the safe one.
  EXPECT_EQ(hello_sizes_seen(*peer), (std::vector<uint64_t>{1372, 1372, 1372, 1252}));
}

TEST(ClientHandshakeTest, AnswersItCannotTakeAreWaitedOut) {
  const struct {
    const char* name;
    AnswerFault fault;
    uint64_t configured;
  } cases[] = {
      {"another connection id", AnswerFault::OtherConnId, 0},
      // Every hello is 1172 bytes, so no answer can reach 1232.
      {"too small to answer", AnswerFault::None, 1200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UdpPeerOptions o;
    o.answer_fault = c.fault;
    std::unique_ptr<UdpPeer> peer = start_peer(o);
    Call call;
    call.configured = c.configured;
    // Both cases run the limit out in full, so a short one keeps the test quick. It is still
    // longer than a single wait of 300 ms.
    call.limit_ns = 400 * kMs;
    const uint64_t start = clock_now_ns();
    Result<Handshake> hs = handshake_with(peer->address(), call);
    ASSERT_FALSE(hs.ok());
    EXPECT_EQ(hs.error().text().rfind("no answer from ", 0), 0u) << hs.error().text();
    // Waited out to the limit, not refused at once. (Whether that took one try or two
    // depends on how long the sends took on a loaded machine.)
    EXPECT_GE(clock_now_ns() - start, call.limit_ns);
  }
}

// A server that knows the lane under another secret answers every hello with an answer
// the client cannot open: a refusal of this key, not a missing answer, and at the limit
// rather than at once (one stray datagram must not end a handshake).
TEST(ClientHandshakeTest, AnswersUnderAnotherKeyAreARefusal) {
  // Answers for the lane id the client uses but under another key, so it is the seal that fails
  // and not the id in the header.
  const test::OtherKeyAnswerer other(kConnId);
  ASSERT_TRUE(other.running());
  Call call;
  call.configured = 1400;
  call.limit_ns = 400 * kMs;
  const uint64_t start = clock_now_ns();
  Result<Handshake> hs = handshake_with(other.address(), call);
  const uint64_t took = clock_now_ns() - start;
  ASSERT_FALSE(hs.ok());
  // The error's type sets this apart from a plain missing answer, so a caller can tell that the
  // server was reached without comparing texts.
  EXPECT_TRUE(hs.error().holds<HelloRefused>()) << hs.error().debug();
  EXPECT_EQ(hs.error().text(), other.address().text() +
                                   " answered over UDP but not under this transfer's key. This link needs to be "
                                   "opened again from the page you were sent.");
  EXPECT_GE(took, call.limit_ns);
}

TEST(ClientHandshakeTest, SpoiltAnswers) {
  {
    UdpPeerOptions o;
    o.answer_fault = AnswerFault::Undecodable;
    std::unique_ptr<UdpPeer> peer = start_peer(o);
    Call call;
    // Asking for four lanes makes the fallback visible: with a request for one, the default and
    // the request would look the same.
    call.lanes = 4;
    Result<Handshake> hs = handshake_with(peer->address(), call);
    ASSERT_TRUE(hs.ok()) << hs.error().text();
    EXPECT_EQ(hs->answer.lanes, 1u) << "an undecodable body gives the defaults";
    EXPECT_TRUE(hs->conn.peer_features.empty());
    EXPECT_TRUE(echoes(hs->conn, until(8))) << "and still a working lane";
  }
  {
    UdpPeerOptions o;
    o.answer_fault = AnswerFault::TooManyIds;
    std::unique_ptr<UdpPeer> peer = start_peer(o);
    // This answer opens properly and fails in the settling, and that error has to reach the caller
    // in place of the text about a missing answer.
    Result<Handshake> hs = handshake_with(peer->address());
    ASSERT_FALSE(hs.ok());
    EXPECT_EQ(hs.error().text(), "the server named more lanes than the limit of 16");
  }
}

TEST(ClientHandshakeTest, TheServerNamesTheLanesAndEachFurtherLaneJoins) {
  UdpPeerOptions o;
  // The peer grants three of the four lanes asked for below, so the answer has three ids: the
  // first for this connection, the others for lanes that are still to be opened.
  o.lanes = 3;
  o.grant = {std::nullopt, true, false};
  std::unique_ptr<UdpPeer> peer = start_peer(o);
  Call call;
  call.lanes = 4;
  call.server_names = true;
  call.conn_id = 0xdead;  // a placeholder
  call.listener = ListenerRequest{{"shared/report.pdf"}, 1000000, std::nullopt};
  Result<Handshake> hs = handshake_with(peer->address(), call);
  ASSERT_TRUE(hs.ok()) << hs.error().text();
  ASSERT_EQ(hs->answer.ids.size(), 3u);
  EXPECT_EQ(hs->answer.lanes, 3u);
  EXPECT_TRUE(hs->answer.pull);
  EXPECT_EQ(hs->conn.conn_id, hs->answer.ids[0]);
  EXPECT_EQ(peer->hellos().front().flag, 0u);
  const std::optional<HelloBody> asked = hello_body_read(peer->hellos().front().body);
  ASSERT_TRUE(asked.has_value());
  EXPECT_EQ(asked->want, std::vector<std::string>{"shared/report.pdf"});
  EXPECT_EQ(asked->max, 1000000u);

  std::vector<Conn> lanes;
  // Moves the connection alone; hs->answer stays in place and its ids are read in the loop.
  lanes.push_back(std::move(hs->conn));
  for (size_t i = 1; i < 3; ++i) {
    // A lane request takes its size with the 28 bytes of overhead in it, so they are added back:
    // 8973 + 28 = 9001 goes in and 8973 comes out. Without them the further lanes would settle 28
    // bytes below the first.
    Result<Conn> more = lane_handshake_thread(LaneRequest{
        peer->address(), test_secret(), lanes[0].datagram_size + 28, hs->answer.ids[i]});
    ASSERT_TRUE(more.ok()) << more.error().text();
    EXPECT_EQ(more->datagram_size, lanes[0].datagram_size);
    EXPECT_EQ(more->conn_id, hs->answer.ids[i]);
    lanes.push_back(std::move(more).value());
  }
  // One port, three lanes, each with its own keys and sequence numbers.
  for (size_t i = 0; i < lanes.size(); ++i) {
    // Each lane gets a block number of its own, so the echo of another lane's message would not be
    // taken for this one's.
    EXPECT_TRUE(echoes(lanes[i], until(100 + i))) << "lane " << i;
  }
  EXPECT_EQ(peer->lanes().size(), 3u);
  EXPECT_EQ(peer->messages().size(), 3u);
}

TEST(ClientHandshakeTest, FurtherLanesShakeHandsAtOnceOnOnePeerPort) {
  constexpr size_t kLanes = 5;
  UdpPeerOptions o;
  o.lanes = kLanes;
  std::unique_ptr<UdpPeer> peer = start_peer(o);
  Call call;
  call.lanes = kLanes;
  call.server_names = true;
  call.conn_id = 0xbeef;  // a placeholder
  Result<Handshake> hs = handshake_with(peer->address(), call);
  ASSERT_TRUE(hs.ok()) << hs.error().text();
  // Ids and size are copied out here, before hs->conn is moved into the list of lanes.
  const std::vector<uint32_t> ids = hs->answer.ids;
  ASSERT_EQ(ids.size(), kLanes);
  const uint64_t size = hs->conn.datagram_size;

  // Every further lane waits at the gate, so that their hellos meet at the peer's port.
  std::latch gate(1);
  std::vector<Result<Thread<Conn>>> threads;
  for (size_t i = 1; i < kLanes; ++i) {
    const LaneRequest request{peer->address(), test_secret(), size + 28, ids[i]};
    // The gate is shared by reference, but the request is copied: it ends with this turn of the
    // loop, while the thread may still be waiting to use it.
    threads.push_back(spawn_thread("tl-lane-" + std::to_string(i), [&gate, request] {
      gate.wait();
      return lane_handshake_thread(request);
    }));
  }
  // A latch stays open once it has reached zero, so a thread that arrives late passes straight
  // through.
  gate.count_down();
  std::vector<Conn> lanes;
  lanes.push_back(std::move(hs->conn));
  for (size_t i = 1; i < kLanes; ++i) {
    ASSERT_TRUE(threads[i - 1].ok()) << threads[i - 1].error().text();
    // threads[i - 1] belongs to lane i, as lane 0 came from the first handshake and has no thread.
    Result<Conn> lane = threads[i - 1]->join();
    ASSERT_TRUE(lane.ok()) << "lane " << i << ": " << lane.error().text();
    EXPECT_EQ(lane->conn_id, ids[i]);
    EXPECT_EQ(lane->datagram_size, size);
    lanes.push_back(std::move(lane).value());
  }
  for (size_t i = 0; i < lanes.size(); ++i) {
    EXPECT_TRUE(echoes(lanes[i], until(200 + i))) << "lane " << i;
  }
  const std::vector<testpeer::PeerLane> opened = peer->lanes();
  ASSERT_EQ(opened.size(), kLanes);
  for (size_t i = 0; i < kLanes; ++i) {
    // Counted by id and not by position, because the lanes open in whatever order their hellos
    // arrive. Exactly one entry per id also shows that a repeated hello opened no second lane.
    EXPECT_EQ(std::count_if(opened.begin(), opened.end(),
                            [&](const testpeer::PeerLane& l) { return l.conn_id == ids[i]; }),
              1)
        << "lane " << i;
  }
  EXPECT_EQ(peer->messages().size(), kLanes);
}

TEST(ClientHandshakeTest, ABodyThatDoesNotFitAHelloOf1252FailsAndALargerSizeIsOnlyDropped) {
  if (const auto why = test::without_jumbo_loopback()) GTEST_SKIP() << *why;
  std::unique_ptr<UdpPeer> peer = start_peer();
  // Measures the body with an empty path, then fills that path with p until the body has exactly
  // body_len bytes. The letter needs no JSON escape, so one character adds one byte. The client
  // name is part of the measure because the real hello carries it when it is set.
  const auto request_with_body = [](uint64_t size, size_t body_len) {
    ListenerRequest r{{""}, 0, std::nullopt};
    const size_t base = hello_body_text(size, 1, hello_client_name(), &r).size();
    r.want[0].assign(body_len - base, 'p');
    EXPECT_EQ(hello_body_text(size, 1, hello_client_name(), &r).size(), body_len);
    return r;
  };
  Call call;
  call.server_names = true;
  call.configured = 1252 + 28;  // a single round of 1252

  // 1252 bytes less 34 before the body and 16 for the tag leave 1202, so this body fits to the
  // byte and the 1203 below is the first length that doesn't.
  call.listener = request_with_body(1252, 1202);
  Result<Handshake> fits = handshake_with(peer->address(), call);
  ASSERT_TRUE(fits.ok()) << fits.error().text();
  EXPECT_EQ(fits->conn.datagram_size, 1252u);

  call.listener = request_with_body(1252, 1203);
  Result<Handshake> too_long = handshake_with(peer->address(), call);
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error().text(), "the paths are too long to ask the listener for");

  // On loopback the try is [8973, 1472]: a body of 1423 bytes drops 1472 alone.
  const size_t before = peer->hellos().size();
  call.configured = 0;
  // 1472 leaves 1422 bytes for a body, one too few, while 8973 leaves 8923. Both sizes have four
  // digits, so the body is 1423 bytes long in either hello.
  call.listener = request_with_body(1472, 1423);
  Result<Handshake> jumbo = handshake_with(peer->address(), call);
  ASSERT_TRUE(jumbo.ok()) << jumbo.error().text();
  EXPECT_EQ(jumbo->conn.datagram_size, kLoopbackJumbo);
  const std::vector<uint64_t> seen = hello_sizes_seen(*peer);
  // Skips the hellos of the earlier handshakes, which are still in the peer's list. What remains
  // must be the jumbo size alone: the 1472 hello was left out and did not fail the handshake.
  EXPECT_EQ(std::vector<uint64_t>(seen.begin() + static_cast<long>(before), seen.end()),
            std::vector<uint64_t>{kLoopbackJumbo});
}

TEST(ClientHandshakeTest, ARepeatedHelloGetsTheSameAnswerBytes) {
  std::unique_ptr<UdpPeer> peer = start_peer();
  Answering maker;  // only for its hellos, sealed under the session secret
  LaneSocket client = bound();
  // The three share one client nonce and one id, so to the peer they are the same client asking
  // again.
  const std::vector<Bytes> hellos = {maker.hello(1472, 0), maker.hello(1472, 1),
                                     maker.hello(1300, 2)};
  std::vector<Bytes> answers;
  RecvPool pool = udp_recv_pool(1, 9216);
  for (const Bytes& h : hellos) {
    ASSERT_TRUE(udp_send(client, peer->address(), h, false, 0).ok());
    const uint64_t deadline = clock_now_ns() + test::kLoopbackLimitNs;
    // One answer is awaited before the next hello goes out, so the answers stand in the order of
    // the hellos and the comparisons by index below hold.
    const size_t want = answers.size() + 1;
    while (answers.size() < want && clock_now_ns() < deadline) {
      if (!udp_wait_readable(client, 20 * kMs)) continue;
      Result<size_t> n = udp_recv(client, pool);
      for (size_t i = 0; n.ok() && i < *n; ++i) {
        answers.emplace_back(pool.received(i).begin(), pool.received(i).end());
      }
    }
  }
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[0], answers[1]);
  EXPECT_EQ(answers[2].size(), 1300u);
  EXPECT_EQ(header_decode(answers[0])->pn, 0u);
  // The repeat took no answer number of its own, so the new size gets 1 and not 2.
  EXPECT_EQ(header_decode(answers[2])->pn, 1u);
  EXPECT_EQ(peer->lanes().size(), 1u) << "the second hello is a repeat, not a new lane";
}

TEST(TestPeerTest, ListensOnLoopbackOnly) {
  UdpPeerOptions o;
  // This address would take datagrams on interfaces other than loopback, so start() has to turn it
  // down.
  o.listen = "0.0.0.0:0";
  Result<std::unique_ptr<UdpPeer>> p = UdpPeer::start(o);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().text(), "the test peer listens on loopback only");
}

// --- In a child process: the process-wide identity and the trace switch
// ----------------------------

// The first two hellos go out unnamed, the next two with the identity text.
bool client_name_is_carried() {
  // The child process hands back an exit code and no gtest results, so the reason for a failure
  // goes to stderr as text.
  const auto fail = [](const char* why) {
    std::fprintf(stderr, "%s\n", why);
    return false;
  };
  // The name can be set once per process, which is why this runs in a child: the check needs a
  // process where it is still unset.
  if (hello_client_name().has_value()) return fail("set before anyone set it");
  std::unique_ptr<UdpPeer> peer = start_peer();
  if (!handshake_with(peer->address()).ok()) return fail("first handshake failed");
  if (!hello_client_name_set(std::string(kIdentity))) return fail("the first set did not take");
  if (hello_client_name_set("someone else")) return fail("a second set took");
  if (hello_client_name() != kIdentity) return fail("the first value was not kept");
  if (!handshake_with(peer->address()).ok()) return fail("second handshake failed");
  const std::vector<testpeer::SeenHello> seen = hellos_when(*peer, 4);
  if (seen.size() != 4) return fail("not four hellos");
  // On jumbo loopback a handshake sends two hellos at once, so indexes 0 and 1 belong to the first
  // handshake and 2 and 3 to the second.
  for (size_t i = 0; i < seen.size(); ++i) {
    const std::optional<HelloBody> body = hello_body_read(seen[i].body);
    if (!body) return fail("a hello body does not read");
    if (i < 2 && body->client) return fail("an unnamed hello carries a client");
    // Reading the body proves the value; the text search also pins the place of the key, which has
    // to follow lanes directly.
    if (i >= 2 && (body->client != kIdentity ||
                   seen[i].body.find(R"("lanes":1,"client":")") == std::string::npos)) {
      return fail("a named hello does not carry the identity between lanes and feat");
    }
  }
  return true;
}

// Ends the process itself, as EXPECT_EXIT demands; a plain return would count as a failed death
// test.
[[noreturn]] void client_name_child() { std::exit(client_name_is_carried() ? 0 : 1); }

TEST(HelloClientNameTest, SetOnceAndCarriedByEveryHello) {
  if (const auto why = test::without_jumbo_loopback()) GTEST_SKIP() << *why;
  // The threadsafe style runs the test binary anew for the child instead of going on from a bare
  // fork, so threads and state left by earlier tests don't carry over.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(client_name_child(), testing::ExitedWithCode(0), "");
}

// Hex of the bytes in both cases, and the bytes themselves.
std::vector<std::string> spellings(std::span<const uint8_t> bytes) {
  std::string lower = hex_encode(bytes);
  std::string upper = lower;
  // The lambda takes unsigned char because toupper is undefined for the negative values a plain
  // char can have.
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char ch) { return std::toupper(ch); });
  return {lower, upper, std::string(bytes.begin(), bytes.end())};
}

// Runs a handshake and one control message with tracing on, and checks the lines.
bool trace_is_clean() {
  // Keeps the real stderr so that it can be put back before the findings are printed. Meanwhile
  // the trace goes to a memory file, which can be read whole afterwards and leaves nothing on
  // disk.
  const int saved = ::dup(STDERR_FILENO);
  const UniqueFd trace(::memfd_create("trace", MFD_CLOEXEC));
  ::dup2(trace.get(), STDERR_FILENO);
  ::setenv("TARLUME_DEBUG", "", 1);
  std::unique_ptr<UdpPeer> peer = start_peer();
  Result<Handshake> hs = handshake_with(peer->address());
  const bool echoed = hs.ok() && echoes(hs->conn, until(1));
  ::dup2(saved, STDERR_FILENO);

  // The seek to the end tells the length of the trace. The pread below names its own offset 0, so
  // the position left at the end doesn't matter.
  std::string text(static_cast<size_t>(::lseek(trace.get(), 0, SEEK_END)), '\0');
  (void)!::pread(trace.get(), text.data(), text.size(), 0);
  std::vector<std::string> problems;
  if (!echoed) problems.push_back("the handshake or the echo failed");
  const std::string to = peer->address().text();
  // These lines must be present; without them the search for secrets further down would also pass
  // on an empty trace.
  for (const std::string& want :
       {"] hello 1 (8973 bytes) to " + to + "\n", "] hello 2 (1472 bytes) to " + to + "\n",
        std::string("] hello answer accepted (8973 bytes)"),
        "] ctrl send seq=1 ack=0 " + msg_serialize(until(1)) + "\n",
        "] ctrl recv seq=1 ack=1 " + msg_serialize(until(1)) + "\n"}) {
    if (text.find(want) == std::string::npos) problems.push_back("missing: " + want);
  }
  // Everything secret the run had: the session secret, both nonces, the session
  // master and the handshake keys.
  const testpeer::SeenHello hello = peer->hellos().at(0);
  const testpeer::PeerLane lane = peer->lanes().at(0);
  // The nonces of this run are known through the peer's records. From them and the secret, the
  // master and both handshake keys are worked out again, so the search looks for the values this
  // run really used.
  const Prk master = derive_session_master(test_secret(), hello.client_nonce, lane.server_nonce);
  const PacketKey hello_key = derive_hello_key(test_secret(), hello.client_nonce);
  const PacketKey answer_key = derive_answer_key(master);
  const std::array<uint8_t, kSecretLen> secret = test_secret();
  const std::vector<std::span<const uint8_t>> secrets = {
      secret,         hello.client_nonce,     lane.server_nonce, master, hello_key.key_bytes(),
      hello_key.iv(), answer_key.key_bytes(), answer_key.iv()};
  for (std::span<const uint8_t> s : secrets) {
    for (const std::string& spelled : spellings(s)) {
      if (text.find(spelled) != std::string::npos) {
        problems.push_back("trace shows " + hex_encode(s));
      }
    }
  }
  for (const std::string& p : problems) std::fprintf(stderr, "%s\n", p.c_str());
  if (!problems.empty()) std::fprintf(stderr, "trace was:\n%s", text.c_str());
  return problems.empty();
}

[[noreturn]] void trace_child() { std::exit(trace_is_clean() ? 0 : 1); }

TEST(HandshakeTraceTest, LinesTellTheSizesAndNeverAKeyOrNonce) {
  if (const auto why = test::without_jumbo_loopback()) GTEST_SKIP() << *why;
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(trace_child(), testing::ExitedWithCode(0), "");
}

// --- Across a real 1500-byte link, in the test's own network namespaces
// ---------------------------

// Runs `ip` with the arguments; its exit status, or -1 when it cannot run.
int run_ip(std::vector<std::string> args) {
  args.insert(args.begin(), "ip");
  std::vector<char*> argv;
  // argv points into the strings of args, so args must not change from here until the spawn. The
  // name inserted above becomes argv[0], and the null pointer below marks the end of the list.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The output of ip is thrown away. A caller learns of a failure through the exit status and
  // names the step itself.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, "ip", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number and leaves no child on failure, so there is nothing to
  // wait for.
  if (rc != 0) return -1;
  int status = 0;
  // A child ended by a signal has no exit status and counts as -1, the same as one that didn't
  // start.
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Two network namespaces joined by a veth pair, 10.200.<n>.1 on the client's side and
// .2 on the peer's. Nothing is added to the host's namespace; both go when this does.
class VethPair {
 public:
  // The defaults describe a plain 1500-byte link. With 9000 on the client's side alone, its device
  // accepts packets that the peer's end won't take.
  struct Link {
    int client_mtu = 1500;
    int peer_mtu = 1500;
    int client_route_mtu = 0;  // 0: the device's
  };

  // None, with the reason in `why`, when namespaces cannot be made here.
  static std::unique_ptr<VethPair> make(const Link& link, std::string& why) {
    // Without root the caller gets a reason to skip the test, not a failure.
    if (::geteuid() != 0) {
      why = "not running as root";
      return nullptr;
    }
    remove_stale();
    // The process id keeps two test runs on one host apart, and the counter keeps apart the pairs
    // of one run, as in tlc-4321-0 and tlc-4321-1. remove_stale reads the id back out of the name,
    // so the format has to change in both places together.
    static int made = 0;
    const std::string tag = std::to_string(::getpid()) + "-" + std::to_string(made++);
    // Exists before the first namespace is added, so the early returns below run the destructor,
    // which deletes what the two flags say was added so far.
    auto pair = std::make_unique<VethPair>("tlc-" + tag, "tlp-" + tag);
    // The third octet lies between 20 and 219: a process id of 12345 gives 20 + 145 = 165.
    const std::string net = "10.200." + std::to_string(20 + ::getpid() % 200) + ".";
    pair->client_ip = net + "1";
    pair->peer_ip = net + "2";
    if (run_ip({"netns", "add", pair->client_ns}) != 0) {
      why = "ip netns add failed (or there is no ip)";
      return nullptr;
    }
    pair->added_client = true;
    if (run_ip({"netns", "add", pair->peer_ns}) != 0) {
      why = "ip netns add failed";
      return nullptr;
    }
    pair->added_peer = true;
    const std::string c = pair->client_ns;
    const std::string p = pair->peer_ns;
    // The order matters: both ends are made in the client's namespace, and tl1 has to be moved
    // over before the commands in the peer's namespace can find it. The /30 holds two usable
    // addresses, .1 and .2.
    const std::vector<std::vector<std::string>> steps = {
        {"-n", c, "link", "add", "tl0", "type", "veth", "peer", "name", "tl1"},
        {"-n", c, "link", "set", "tl1", "netns", p},
        {"-n", c, "link", "set", "tl0", "mtu", std::to_string(link.client_mtu), "up"},
        {"-n", p, "link", "set", "tl1", "mtu", std::to_string(link.peer_mtu), "up"},
        {"-n", c, "addr", "add", pair->client_ip + "/30", "dev", "tl0"},
        {"-n", p, "addr", "add", pair->peer_ip + "/30", "dev", "tl1"},
    };
    for (const std::vector<std::string>& step : steps) {
      if (run_ip(step) != 0) {
        // step[0] and step[1] are the -n option and the namespace, so the next two words name the
        // command, as in "ip link add failed".
        why = "ip " + step[2] + " " + step[3] + " failed";
        return nullptr;
      }
    }
    // A route to the peer's single address wins over the /30 of the device. Its locked MTU can
    // promise 9000 over a 1500 device, which makes the path look wider to the client than the
    // device is.
    if (link.client_route_mtu != 0 &&
        run_ip({"-n", c, "route", "replace", pair->peer_ip + "/32", "dev", "tl0", "mtu", "lock",
                std::to_string(link.client_route_mtu)}) != 0) {
      why = "ip route replace failed";
      return nullptr;
    }
    return pair;
  }

  // Deleting a namespace takes its end of the veth pair along, and the other end goes with it, so
  // the links need no command of their own.
  ~VethPair() {
    if (added_client) {
      EXPECT_EQ(run_ip({"netns", "del", client_ns}), 0);
    }
    if (added_peer) {
      EXPECT_EQ(run_ip({"netns", "del", peer_ns}), 0);
    }
  }

  // Namespaces that a run which died (a crash, SIGKILL) could not delete.
  static void remove_stale() {
    std::error_code ec;
    // With the error code the iterator comes up empty when the directory doesn't exist, instead of
    // throwing.
    for (const auto& entry : std::filesystem::directory_iterator("/var/run/netns", ec)) {
      const std::string name = entry.path().filename().string();
      if (name.size() < 5 || (name.rfind("tlc-", 0) != 0 && name.rfind("tlp-", 0) != 0)) continue;
      // atoi stops at the second dash, so tlc-4321-0 gives 4321. A name without a number gives 0,
      // which the check on owner leaves alone.
      const pid_t owner = static_cast<pid_t>(std::atoi(name.c_str() + 4));
      // Signal 0 delivers nothing and just asks whether the process exists. ESRCH means it is
      // gone; EPERM would mean that it lives under another user, and its namespace must stay.
      if (owner > 0 && owner != ::getpid() && ::kill(owner, 0) != 0 && errno == ESRCH) {
        (void)run_ip({"netns", "del", name});
      }
    }
  }

  // Runs fn on a thread of its own inside the namespace; sockets made there stay there.
  static void run_in(const std::string& ns, const std::function<void()>& fn) {
    // setns moves the calling thread alone into the namespace. A thread of its own keeps the
    // caller in the host's namespace and needs no way back.
    std::thread t([&] {
      const UniqueFd f(::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC));
      // A failed assert leaves the thread's function before fn runs, so callers should start from
      // results that show as much, as handshake_across does with its null peer and its size of 0.
      ASSERT_TRUE(f.valid()) << ns;
      ASSERT_EQ(::setns(f.get(), CLONE_NEWNET), 0) << std::strerror(errno);
      fn();
    });
    // Joining here lets fn capture the caller's locals by reference.
    t.join();
  }

  // Public because make_unique calls it. It fills in the names alone; make() is what puts
  // namespaces behind them.
  VethPair(std::string c, std::string p) : client_ns(std::move(c)), peer_ns(std::move(p)) {}

  std::string client_ns;
  std::string peer_ns;
  std::string client_ip;
  std::string peer_ip;

 private:
  // Set right after a namespace was added, so the destructor doesn't try to delete one this object
  // didn't make.
  bool added_client = false;
  bool added_peer = false;
};

// Starts a peer (with `o`, listening in the pair's peer namespace) and shakes hands with
// it from the client namespace; the handshake must settle at 1472 bytes and echo.
// Answers the peer, for what it saw.
std::unique_ptr<UdpPeer> handshake_across(const VethPair& pair, UdpPeerOptions o) {
  std::unique_ptr<UdpPeer> peer;
  // The peer has to be started inside its namespace, because its socket belongs to the namespace
  // it was made in. It outlives this short thread and can then be asked from outside for what it
  // saw.
  VethPair::run_in(pair.peer_ns, [&] {
    o.listen = pair.peer_ip + ":0";
    peer = start_peer(o);
  });
  EXPECT_NE(peer, nullptr);
  if (!peer) return nullptr;
  // These carry the outcome out of the client's thread. If the handshake fails or doesn't run,
  // size stays 0 and the check at the end reports it.
  uint64_t size = 0;
  std::string error;
  VethPair::run_in(pair.client_ns, [&] {
    Result<Handshake> hs =
        client_handshake(bound((pair.client_ip + ":0").c_str()), peer->address(), test_secret(), 0,
                         3000 * kMs, 1, false, kConnId, std::nullopt);
    if (!hs.ok()) {
      error = hs.error().text();
      return;
    }
    size = hs->conn.datagram_size;
    EXPECT_TRUE(echoes(hs->conn, until(1)));
  });
  EXPECT_EQ(error, "");
  EXPECT_EQ(size, 1472u);
  return peer;
}

TEST(ClientHandshakeNetnsTest, AcrossA1500ByteLinkItSettlesAt1472) {
  const struct {
    const char* name;
    VethPair::Link link;
    // Packet number of the first hello that reached the peer: 1 when a jumbo hello
    // went first (lost on the way, or refused by the local stack).
    uint64_t first_pn;
  } cases[] = {
      {"1500 on both ends", {1500, 1500, 0}, 0},
      {"9000 here, 1500 there", {9000, 1500, 0}, 1},
      {"a route that promises 9000 over a 1500 device", {1500, 1500, 9000}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string why;
    const std::unique_ptr<VethPair> pair = VethPair::make(c.link, why);
    // Leaves the whole test and not just this case, as a host that can't make namespaces can't run
    // the others either.
    if (!pair) GTEST_SKIP() << "cannot make network namespaces: " << why;

    std::unique_ptr<UdpPeer> peer = handshake_across(*pair, {});
    ASSERT_NE(peer, nullptr);
    const std::vector<testpeer::SeenHello> seen = peer->hellos();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0].size, 1472u);
    // A hello of 9000 - 28 = 8972 bytes takes number 0 and doesn't arrive, so the 1472 one comes
    // in as 1. With a path MTU of 1500 from the start there is no larger size, and 1472 goes out
    // as 0.
    EXPECT_EQ(seen[0].pn, c.first_pn);
    // The peer is stopped while its namespace still exists; the pair goes at the end of this turn.
    peer.reset();
  }
}

// A size the local stack refuses (EMSGSIZE) is dropped for the rest of the handshake,
// while a size lost on the way is tried again in every round. The peer lets the first
// two hellos pass unanswered, so the client makes three tries; a refused hello still
// uses up its packet number, so the numbers that arrive tell which sizes went out.
TEST(ClientHandshakeNetnsTest, ASizeTheStackRefusesIsNeverTriedAgain) {
  const struct {
    const char* name;
    VethPair::Link link;
    // Refused: the first try uses 0 for the large hello and 1 for 1472, and the next two send 1472
    // alone as 2 and 3. Lost: the three tries send both sizes, so the large hellos take 0, 2 and 4
    // and the others arrive as 1, 3 and 5.
    std::vector<uint64_t> pns_seen;
  } cases[] = {
      {"refused: a route that promises 9000 over a 1500 device", {1500, 1500, 9000}, {1, 2, 3}},
      {"lost: 9000 here, 1500 there", {9000, 1500, 0}, {1, 3, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string why;
    const std::unique_ptr<VethPair> pair = VethPair::make(c.link, why);
    if (!pair) GTEST_SKIP() << "cannot make network namespaces: " << why;

    UdpPeerOptions o;
    o.ignore_hellos = 2;
    std::unique_ptr<UdpPeer> peer = handshake_across(*pair, o);
    ASSERT_NE(peer, nullptr);
    std::vector<uint64_t> pns;
    for (const testpeer::SeenHello& h : peer->hellos()) {
      // A large hello must not show up here in either case, since it is refused by the client's
      // stack or lost before it reaches the peer.
      EXPECT_EQ(h.size, 1472u);
      pns.push_back(h.pn);
    }
    EXPECT_EQ(pns, c.pns_seen);
    peer.reset();
  }
}

}  // namespace
}  // namespace tarlume
