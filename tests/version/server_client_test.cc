/*
 * Checks what is settled when a client is made, without sending a request. ServerClient::make
 * takes an origin and an identity text: a bad origin or a text that no header may carry is
 * refused, and otherwise the client holds the origin, the address cut from it and the identity
 * read back from the text. The loopback test is also tried on its own, since plain HTTP depends on
 * it. The last test shows what copies of a client have in common.
 */
#include "version/server_client.h"

#include <gtest/gtest.h>

#include <string>

namespace tarlume {
namespace {

TEST(ServerClientTest, OriginsAreCheckedBeforeAnyRequest) {
  // The address is the origin without its scheme, with port, brackets and letter case kept as
  // written. The scheme itself must be in lower case, nothing may follow the host and port, not
  // even a slash, and http is accepted for loopback hosts alone.
  const struct {
    std::string origin;
    const char* address;  // nullptr: refused
  } cases[] = {
      {"https://192.0.2.10", "192.0.2.10"},
      {"https://192.0.2.10:8443", "192.0.2.10:8443"},
      {"https://[2001:db8::1]:8443", "[2001:db8::1]:8443"},
      {"https://Files.Example-1.test", "Files.Example-1.test"},
      {"http://localhost:8080", "localhost:8080"},
      {"http://[::1]:8080", "[::1]:8080"},
      {"http://127.0.0.1", "127.0.0.1"},
      {"http://LOCALHOST", "LOCALHOST"},
      {"https://192.0.2.10/", nullptr},
      {"https://192.0.2.10/api", nullptr},
      {"https://", nullptr},
      {"https:/", nullptr},
      {"http://192.0.2.10", nullptr},
      {"http://::1", nullptr},
      {"http://127.0.0.2", nullptr},
      {"HTTPS://192.0.2.10", nullptr},
      {"https://user@192.0.2.10", nullptr},
      {"https://192.0.2.10?x=1", nullptr},
      {"https://192.0.2.10 ", nullptr},
      {" https://192.0.2.10", nullptr},
      // A name is the resolver's to read, international or not.
      {"https://h\xc3\xa9.test", "h\xc3\xa9.test"},
      {"https://my_host:8443", "my_host:8443"},
      {"https://a\\b", nullptr},
      {"https://a#b", nullptr},
      {"https://a\tb", nullptr},
      {"ftp://192.0.2.10", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    const Result<ServerClient> client = ServerClient::make(c.origin, user_agent_text());
    if (c.address == nullptr) {
      ASSERT_FALSE(client.ok()) << c.origin;
      // The message begins with the origin exactly as given, so for the empty origin it starts
      // with the space.
      EXPECT_EQ(client.error().text(), c.origin + " is not a server address");
    } else {
      ASSERT_TRUE(client.ok()) << c.origin << ": " << client.error().text();
      EXPECT_EQ(client->origin, c.origin);
      EXPECT_EQ(client->address, c.address);
      // A new client has no observers; whoever wants them sets them afterwards.
      EXPECT_FALSE(client->on_wait);
      EXPECT_FALSE(client->on_check);
    }
  }
}

TEST(ServerClientTest, LoopbackHostsOfAnOriginsRest) {
  // The input is what follows the scheme. The host is compared as a whole and regardless of case,
  // so localhostx and localhost. are both false, and the IPv6 loopback counts only with its
  // opening bracket.
  const struct {
    const char* rest;
    bool loopback;
  } cases[] = {
      {"localhost:8080", true}, {"LOCALHOST", true},  {"LocalHost", true},     {"127.0.0.1:80", true},
      {"127.0.0.1", true},      {"[::1]:8080", true}, {"[::1]", true},        {"[::1", true},
      {"::1", false},           {"", false},          {":8080", false},      {"[]:80", false},
      {"127.0.0.2", false},     {"localhost.", false}, {"localhostx", false}, {"192.0.2.10", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(origin_host_is_loopback(c.rest), c.loopback) << c.rest;
  }
}

TEST(ServerClientTest, IdentityIsReadBackOrLeftAbsent) {
  const Result<ServerClient> own = ServerClient::make("https://192.0.2.10", user_agent_text());
  ASSERT_TRUE(own.ok());
  ASSERT_TRUE(own->identity.has_value());
  EXPECT_EQ(own->identity->product, ClientProduct::Desktop);
  EXPECT_EQ(own->identity->version, "2.17.0-dev.17");

  // A valid header value that names another program is no error: the client is made and just has
  // no identity.
  const Result<ServerClient> other = ServerClient::make("https://192.0.2.10", "other/1.0");
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE(other->identity.has_value());

  // A tab may ride in a header value; a line break or DEL may not.
  EXPECT_TRUE(ServerClient::make("https://192.0.2.10", "tarlume/1.0\t(linux)").ok());
  // The last text is given its length, 11 characters and the NUL, because a string made from the
  // bare literal would end before the NUL and be valid.
  const std::string bad_texts[] = {"tarlume/1.0\r\nx: y", "tarlume/1.0\x7f", std::string("tarlume/1.0\0", 12)};
  for (const std::string& bad : bad_texts) {
    const Result<ServerClient> c = ServerClient::make("https://192.0.2.10", bad);
    ASSERT_FALSE(c.ok()) << bad;
    EXPECT_EQ(c.error().text(), "could not set up HTTPS: the identity text is not a valid header value");
  }
}

TEST(ServerClientTest, CopiesShareTheHttpClientAndObservers) {
  Result<ServerClient> made = ServerClient::make("https://192.0.2.10", user_agent_text());
  ASSERT_TRUE(made.ok());
  ServerClient a = *made;
  int waits = 0;
  // The observer is held by a shared pointer, so copying the client copies the pointer: the call
  // through b raises the counter that was set up through a.
  a.on_wait = std::make_shared<const std::function<void(bool)>>([&](bool) { ++waits; });
  const ServerClient b = a;
  EXPECT_EQ(a.http, b.http);
  (*b.on_wait)(true);
  EXPECT_EQ(waits, 1);
}

}  // namespace
}  // namespace tarlume
