// Link texts through parse_transfer_link: the ticket each gives (by its canonical text)
// or the sentence it is refused with.
#include "desktop/link/transfer_link.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/base64url.h"

namespace tarlume {
namespace {

std::string b64(std::string_view json) {
  return base64url_encode({reinterpret_cast<const uint8_t*>(json.data()), json.size()});
}

// The fixed part ends in a comma, so `keys` must hold at least one member. Callers pass the
// version and host there, the two fields the table varies most.
std::string ticket_with(std::string_view keys) {
  return b64(std::string(R"({"p":7400,"i":[1,2],"s":"k","d":"download","n":"a/b.bin","b":5,)") +
             std::string(keys) + "}");
}

// The text of `json` (blanks added so that its last symbol has unused bits), with one of
// those bits set.
std::string with_unused_bit(std::string json) {
  while (json.size() % 3 != 1) json += ' ';
  // A length of 3n+1 leaves one byte for the last two symbols: 8 bits in 12, so the last four are
  // unused and zero.
  std::string text = b64(json);
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  // With those four bits zero the symbol's index is 0, 16, 32 or 48, so the next symbol exists and
  // differs in the lowest unused bit. A final blank encodes as "IA" and becomes "IB", which a
  // lenient decoder would read as the same byte.
  text.back() = kAlphabet[kAlphabet.find(text.back()) + 1];
  return text;
}

TEST(TransferLinkTest, LinkTextTable) {
  const std::string t = ticket_with(R"("v":2,"h":"files.example.net")");
  const std::string link = "tarlume://ticket/" + t;
  // Every accepted row is compared with the bare ticket's canonical text, so wrappers such as
  // quotes, blanks, queries or a command line must leave the ticket unchanged.
  const std::string want = [&] {
    const Result<Ticket> bare = Ticket::parse(t);
    EXPECT_TRUE(bare.ok());
    return canonical_ticket_text(*bare);
  }();
  struct Case {
    std::string text;
    std::string_view refusal;  // empty: gives the ticket
  };
  // Some neighbouring rows differ in their sentence. Versions 0 and 3 ask for a newer desktop,
  // while a missing version is no transfer at all. A host that is absent, empty or all white
  // space, with the JSON escapes decoded first, names no server; " a.example" has a name but is
  // refused for its leading blank, not trimmed.
  const Case cases[] = {
      {t, {}},
      {link, {}},
      {"tarlume://" + t, kLinkCarriesNoTransfer},
      {"TARLUME://TICKET/" + t + "/", {}},
      {"Tarlume://Ticket/" + t + "///", {}},
      {"'" + link + "'", {}},
      {"\"" + link + "\"", {}},
      {"  \"'" + link + "'\" \n", {}},
      {"\xe3\x80\x80" + link + "\xe2\x80\xa8", {}},  // U+3000 before, U+2028 after
      {link + "?resume=1#x", {}},
      {link + "/#x", {}},
      {t + "?again=https://x", {}},
      // Pasted command lines.
      {"tarlume download --ticket " + t, {}},
      {"tarlume --ticket=" + link + " --to /tmp", {}},
      {"tarlume --ticket '" + t + "' --to /tmp", {}},
      {"tarlume --ticket\t\xe2\x80\x83" + t, {}},
      {"tarlume --ticket = " + t, kLinkNotATransfer},  // the word taken is "="
      {"--ticket=" + t, kLinkNotATransfer},            // no white space: one ticket text
      {"tarlume download --ticket", kLinkNotATransfer},
      {"tarlume download " + t, kLinkNotATransfer},
      // Links of another kind.
      {"tarlume://ticket/", kLinkCarriesNoTransfer},
      {"tarlume://ticket", kLinkCarriesNoTransfer},
      {"tarlume://ticket//", kLinkCarriesNoTransfer},
      {"tarlume://receive/x", kLinkCarriesNoTransfer},
      {"tarlume://", kLinkCarriesNoTransfer},
      // Texts that are no ticket.
      {"", kLinkNotATransfer},
      {"https://files.example.net/t/abc", kLinkNotATransfer},
      {link + "=", kLinkNotATransfer},
      {"tarlume://ticket/" + with_unused_bit(R"({"v":2,"h":"files.example.net","p":7400,"i":[1],"s":"k","d":"upload"})"),
       kLinkNotATransfer},
      {ticket_with(R"("v":0,"h":"files.example.net")"), kLinkNeedsNewerDesktop},
      {ticket_with(R"("v":3,"h":"files.example.net")"), kLinkNeedsNewerDesktop},
      {ticket_with(R"("h":"files.example.net")"), kLinkNotATransfer},
      {b64(R"({"v":2,"h":"files.example.net","p":7400,"i":[],"s":"k","d":"download"})"), kLinkNotATransfer},
      {b64(R"({"v":2,"h":"files.example.net","p":0,"i":[1],"s":"k","d":"download"})"), kLinkNotATransfer},
      {b64(R"({"v":2,"h":"files.example.net","p":1,"i":[1],"s":"k","d":"sideways"})"), kLinkNotATransfer},
      // The host.
      {ticket_with(R"("v":2)"), kLinkNamesNoServer},
      {ticket_with(R"("v":2,"h":"")"), kLinkNamesNoServer},
      {ticket_with(R"("v":2,"h":" \t\u3000")"), kLinkNamesNoServer},
      {ticket_with(R"("v":2,"h":"a@b")"), kLinkNotATransfer},
      {ticket_with(R"("v":2,"h":"version@x")"), kLinkNotATransfer},
      {ticket_with(R"("v":2,"h":" a.example")"), kLinkNotATransfer},
  };
  for (const Case& c : cases) {
    const Result<Ticket> got = parse_transfer_link(c.text);
    if (c.refusal.empty()) {
      // Asserted, not expected, because the next line dereferences the result.
      ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().text();
      EXPECT_EQ(canonical_ticket_text(*got), want) << c.text;
    } else {
      ASSERT_FALSE(got.ok()) << c.text;
      EXPECT_EQ(got.error().text(), c.refusal) << c.text;
      // The refusal is the plain sentence alone, with no phrases attached.
      EXPECT_TRUE(got.error().phrases().empty()) << c.text;
    }
  }
}

// Compares against Ticket::parse on the same text, so it shows that the link layer loses nothing;
// it does not check the parser's reading of each field. The ids include 4294967295, the largest
// 32-bit value.
TEST(TransferLinkTest, KeepsEveryFieldOfTheTicket) {
  const std::string json =
      R"({"v":2,"h":"[2001:db8::1]:8443","w":9443,"p":7400,"t":7401,"i":[11,4294967295],"s":"s","d":"upload",)"
      R"("n":"b\u00fccher/","b":1,"r":"R","x":2,"c":3,"k":4})";
  const Result<Ticket> got = parse_transfer_link("tarlume://ticket/" + b64(json));
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, *Ticket::parse(b64(json)));
}

}  // namespace
}  // namespace tarlume
