/*
 * Covers the ticket requests from both ends: what a reply's status and body become for the caller,
 * and what happens to a request that cannot be sent. Most tests build an HttpReply by hand and
 * pass it to ticket_read_reply, which gives back JSON for a success and a typed error otherwise:
 * Refused for an error status, Mismatch for a 426 to a known product. The kind matters as much as
 * the sentence, so both are checked. The rest covers version triplets and a secret unfit for a
 * header.
 */
#include "receive/api/ticket_request.h"

#include <gtest/gtest.h>

#include <string>

#include "version/version.h"

namespace tarlume {
namespace {

constexpr const char* kAddress = "192.0.2.10:8443";
const std::string k404 =
    "This link no longer works: it may have expired, been used, or been switched off. Ask the person who sent it "
    "for a new one.";

// The identity is what the tests vary: a 426 is worded by the product named in it, and treated as
// a plain refusal when it names none.
ServerClient client_as(std::string_view identity) {
  Result<ServerClient> client = ServerClient::make(std::string("https://") + kAddress, identity);
  EXPECT_TRUE(client.ok());
  return *client;
}

// body_status keeps its default, which stands for a body that arrived. Two tests below put an
// error there to show one that did not.
HttpReply reply_of(uint16_t status, std::string body) {
  HttpReply reply;
  reply.status = status;
  reply.body = std::move(body);
  return reply;
}

TEST(TicketRequestTest, ErrorStatusesBecomeRefusedWithSentences) {
  const ServerClient client = client_as(user_agent_text());
  // The server's own message wins over the built-in sentence for the status, as in the first two
  // rows. A body that cannot be read in full gives up its code as well: a repeated key, trailing
  // text or a number for the code all leave it empty, and the sentence then comes from the status
  // alone. In the long case 509 letters and the three-byte ellipsis make exactly 512 bytes. In the
  // wide case the first accented letter would take bytes 509 and 510, one too many, so the cut
  // falls back to 508.
  const struct {
    uint16_t status;
    std::string body;
    std::string code;
    std::string want;
  } cases[] = {
      {404, R"({"error":{"code":"gone","message":"That ticket was used."}})", "gone", "That ticket was used."},
      {404, "", "", k404},
      // A null message makes the body unreadable: the code goes with it.
      {429, R"({"error":{"code":"slow","message":null}})", "", "Too many tries. Wait a minute, then try again."},
      {500, R"({"extra":1,"error":{"code":"x","more":[1,2],"message":"Disk full here."}})", "x", "Disk full here."},
      {401, "", "", "This link needs to be opened again from the page you were sent."},
      {403, "{}", "", "This link needs to be opened again from the page you were sent."},
      {503, R"({"error":{}})", "", std::string(kAddress) + " is busy. Try again in a few minutes."},
      {405, "", "", std::string(kAddress) + " refused: 405 Method Not Allowed"},
      {500, "not json", "", std::string(kAddress) + " refused: 500 Internal Server Error"},
      {599, "", "", std::string(kAddress) + " refused: 599 <unknown status code>"},
      {409, R"({"error":{"code":"a"},"error":{"code":"b"}})", "", std::string(kAddress) + " refused: 409 Conflict"},
      {409, R"({"error":{"code":"a"}} x)", "", std::string(kAddress) + " refused: 409 Conflict"},
      {409, R"({"error":{"code":7}})", "", std::string(kAddress) + " refused: 409 Conflict"},
      // A message past 512 bytes is cut, never inside a character, and marked.
      {500, R"({"error":{"code":"long","message":")" + std::string(600, 'a') + R"("}})", "long",
       std::string(509, 'a') + "\u2026"},
      {500, R"({"error":{"code":"wide","message":")" + std::string(508, 'a') + "\u00e9\u00e9\u00e9" + R"("}})", "wide",
       std::string(508, 'a') + "\u2026"},
  };
  for (const auto& c : cases) {
    const Result<json::Value> read = ticket_read_reply(client, reply_of(c.status, c.body));
    ASSERT_FALSE(read.ok()) << c.status << " " << c.body;
    // find looks for the kind inside the error, so status and code stay available to callers next
    // to the text.
    const Refused* refused = read.error().find<Refused>();
    ASSERT_NE(refused, nullptr) << c.body;
    EXPECT_EQ(refused->status(), c.status);
    EXPECT_EQ(refused->code(), c.code) << c.body;
    EXPECT_EQ(read.error().text(), c.want) << c.body;
  }
}

TEST(TicketRequestTest, AnErrorBodyThatDidNotArriveIsTakenAsEmpty) {
  const ServerClient client = client_as(user_agent_text());
  // The body by itself would be readable and would give "partial" as the text. The failed
  // body_status overrules it, while the status is known and still picks the 404 sentence.
  HttpReply late = reply_of(404, R"({"error":{"message":"partial"}})");
  late.body_status = Error::make<HttpTimeout>("the body did not arrive within 120 s");
  const Result<json::Value> read = ticket_read_reply(client, late);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().text(), k404);
  EXPECT_EQ(read_error_body(late), std::nullopt);
}

TEST(TicketRequestTest, SuccessfulRepliesMustBeJson) {
  const ServerClient client = client_as(user_agent_text());
  const std::string not_understood = std::string(kAddress) + " answered in a way this version does not understand";
  // Empty, not JSON, two values in a row, and cut off in the middle: a success status does not
  // excuse any of these.
  for (const std::string body : {"", "nope", "{} {}", "{\"a\":"}) {
    const Result<json::Value> read = ticket_read_reply(client, reply_of(200, body));
    ASSERT_FALSE(read.ok()) << body;
    // Just the beginning is compared, because the rest is the parser's own wording. The slow body
    // below has a known cause and is compared whole.
    EXPECT_EQ(read.error().text().rfind(not_understood + ": ", 0), 0u) << read.error().text();
    // The server did answer and did not refuse, so neither kind may be found. A caller that tells
    // errors apart by kind would otherwise take this for a lost connection or a refusal.
    EXPECT_EQ(read.error().find<Refused>(), nullptr);
    EXPECT_EQ(read.error().find<Unreached>(), nullptr);
  }
  HttpReply late = reply_of(200, "{}");
  late.body_status = Error::make<HttpTimeout>("slow body");
  const Result<json::Value> slow = ticket_read_reply(client, late);
  ASSERT_FALSE(slow.ok());
  EXPECT_EQ(slow.error().text(), not_understood + ": slow body");

  // 204 counts as a success like 200, and white space on both sides of the value is allowed.
  const Result<json::Value> blank = ticket_read_reply(client, reply_of(204, "  {}\n "));
  ASSERT_TRUE(blank.ok()) << blank.error().text();
  EXPECT_NE(blank->as_object(), nullptr);
}

TEST(TicketRequestTest, A426NamesTheProductAndVersions) {
  // Taken from the build's own constants, so the expected sentences stay right when the release
  // number changes.
  const std::string own = std::string(kRelease) + std::string(kBuildSuffix);
  const std::string desktop_page = download_page(ClientProduct::Desktop);
  const std::string cli_page = download_page(ClientProduct::CommandLine);
  EXPECT_EQ(desktop_page, site_origin() + "/download");
  // Both products share one page, so a wrongly chosen product shows in the sentence's wording and
  // not in its link.
  EXPECT_EQ(cli_page, desktop_page);
  const ServerClient desktop = client_as("tarlume-desktop/" + own + " (linux; x86_64)");
  const std::string head = std::string(kAddress) + " needs ";
  const std::string tail = "; this one is " + own + ". Nothing was copied. Download the update: ";
  const struct {
    std::string body;
    std::string want;
  } cases[] = {
      {R"({"error":{"minimumVersion":"2.18.1-beta","message":"ignored"}})",
       head + "Tarlume Desktop 2.18.1-beta or later" + tail + desktop_page},
      {R"({"error":{"minimumVersion":"3.0.0","component":"cli"}})",
       head + "the Tarlume command line 3.0.0 or later" + tail + cli_page},
      {R"({"error":{"minimumVersion":"3.0"}})", head + "a newer version of Tarlume Desktop" + tail + desktop_page},
      {R"({"error":{"minimumVersion":"3.0.0","docsUrl":"https://get.example/x"}})",
       head + "Tarlume Desktop 3.0.0 or later" + tail + "https://get.example/x"},
      {R"({"error":{"minimumVersion":"3.0.0","docsUrl":"https://"}})",
       head + "Tarlume Desktop 3.0.0 or later" + tail + "https://"},
      {R"({"error":{"minimumVersion":"3.0.0","docsUrl":"http://get.example/x"}})",
       head + "Tarlume Desktop 3.0.0 or later" + tail + desktop_page},
      {R"({"error":{"minimumVersion":"3.0.0","docsUrl":"https://get.example/a b"}})",
       head + "Tarlume Desktop 3.0.0 or later" + tail + desktop_page},
      {R"({"error":{"minimumVersion":"3.0.0","docsUrl":"https://get.example/\u0085"}})",
       head + "Tarlume Desktop 3.0.0 or later" + tail + desktop_page},
      {"", head + "a newer version of Tarlume Desktop" + tail + desktop_page},
  };
  for (const auto& c : cases) {
    const Result<json::Value> read = ticket_read_reply(desktop, reply_of(426, c.body));
    ASSERT_FALSE(read.ok());
    const Mismatch* mismatch = read.error().find<Mismatch>();
    ASSERT_NE(mismatch, nullptr) << c.body;
    EXPECT_EQ(mismatch->message(), c.want);
    EXPECT_EQ(read.error().find<Refused>(), nullptr);
  }

  // Without an identity a 426 is a status like any other.
  const ServerClient anonymous = client_as("some-robot");
  const Result<json::Value> read = ticket_read_reply(anonymous, reply_of(426, R"({"error":{"message":"Update."}})"));
  ASSERT_FALSE(read.ok());
  ASSERT_NE(read.error().find<Refused>(), nullptr);
  // Here the server's message is shown, although the sentences for a known product ignore it.
  EXPECT_EQ(read.error().text(), "Update.");
}

TEST(TicketRequestTest, VersionTriplets) {
  using V = std::array<uint64_t, 3>;
  // White space around the text and a suffix after - or + are dropped, but a space inside is not.
  // Exactly three numbers are needed. The largest that fits is 18446744073709551615; one more
  // gives nothing instead of wrapping round to 0.
  const struct {
    const char* text;
    std::optional<V> want;
  } cases[] = {
      {"2.17.0", V{2, 17, 0}},
      {" 2.17.0-dev.17\n", V{2, 17, 0}},
      {"2.17.0+build.5", V{2, 17, 0}},
      {"18446744073709551615.0.1", V{UINT64_MAX, 0, 1}},
      {"18446744073709551616.0.1", std::nullopt},
      {"2.17", std::nullopt},
      {"2.17.0.1", std::nullopt},
      {"v2.17.0", std::nullopt},
      {"2..0", std::nullopt},
      {"2.17.", std::nullopt},
      {"2. 17.0", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_version_triplet(c.text), c.want) << c.text;
}

TEST(TicketRequestTest, ASecretThatCannotBeAHeaderIsNeverSent) {
  // Port 9 on loopback: nothing may be contacted, and nothing listens there either way.
  const Result<ServerClient> client = ServerClient::make("https://127.0.0.1:9", user_agent_text());
  ASSERT_TRUE(client.ok());
  HttpRequest request;
  request.target = std::string(kTicketApi) + "files";
  // The line break would end this header and begin another named x-evil. Adding it is not refused,
  // as the next check shows, so the error has to come from ticket_send.
  add_ticket_header(request, "secret\r\nx-evil: 1");
  ASSERT_EQ(request.headers.back().name, "x-tarlume-ticket");
  const Result<HttpReply> reply = ticket_send(*client, request);
  ASSERT_FALSE(reply.ok());
  ASSERT_NE(reply.error().find<Unreached>(), nullptr);
  // Compared up to the open parenthesis, since the detail after it is not fixed here.
  EXPECT_EQ(reply.error().text().rfind("Could not reach 127.0.0.1:9. Check your connection, then try again. (", 0),
            0u)
      << reply.error().text();
}

}  // namespace
}  // namespace tarlume
