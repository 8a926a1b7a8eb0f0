/*
 * Checks that a reject or error message from the peer becomes a PeerError with a fixed opening,
 * and that paths in its reason are shortened on the way. peer_error_from_msg yields nothing for
 * the other kinds tried here. The type stays findable under added context, so peer errors can be
 * told from local ones.
 */
#include "proto/peer_error.h"

#include <gtest/gtest.h>

namespace tarlume {
namespace {

struct TidyCase {
  const char* in;
  const char* out;
};

TEST(TidyErrorTextTest, RemovesAndShortensPaths) {
  // Text behaves as if split at ": ". A piece that is only a path disappears, so "write failed:
  // /x/y: EIO" becomes "write failed: EIO", while a path among other words keeps its last name.
  // Pieces that were empty from the start remain, as in "a: : b".
  const TidyCase cases[] = {
      {"cannot create /home/ann/Downloads/.a.bin.tarlume-part: "
       "/home/ann/Downloads/.a.bin.tarlume-part: Permission denied",
       "cannot create .a.bin.tarlume-part: Permission denied"},
      // A trailing solidus: the last folder's name remains.
      {"cannot read /srv/data/photos/ now", "cannot read photos now"},
      {"cannot open C:\\Users\\ann\\a.txt: C:\\Users\\ann\\a.txt: access denied",
       "cannot open a.txt: access denied"},
      {"C:/x/y", ""},
      {"bad path \\\\server\\share\\f.txt", "bad path f.txt"},
      // Not paths: a solidus before a space, a lone solidus, relative names.
      {"ratio is 1 / 2", "ratio is 1 / 2"},
      {"/ leading space", "/ leading space"},
      {"a / b: c", "a / b: c"},
      {"see docs/readme.md", "see docs/readme.md"},
      // A word that is only separators shortens to nothing.
      {"root is //", "root is "},
      {"no separator here", "no separator here"},
      {"", ""},
      {"a: : b", "a: : b"},
      {"/only/a/path", ""},
      {"  /padded/path  : kept", "kept"},
      {"/tmp/x: /tmp/y", ""},
  };
  for (const TidyCase& c : cases) EXPECT_EQ(tidy_error_text(c.in), c.out) << "input: " << c.in;
}

TEST(PeerErrorTest, FromRejectAndErrorOnly) {
  const std::optional<Error> reject = peer_error_from_msg(MsgReject{"no room on /data/disk"});
  ASSERT_TRUE(reject.has_value());
  EXPECT_EQ(reject->text(), "the receiver refused the file: no room on disk");
  EXPECT_TRUE(reject->holds<PeerError>());

  const std::optional<Error> error = peer_error_from_msg(MsgError{"write failed: /x/y: EIO"});
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->text(), "the other side reported an error: write failed: EIO");

  // An empty reason, or one that tidies to nothing, still gives an error with the opening alone.
  EXPECT_EQ(peer_error_from_msg(MsgReject{""})->text(), "the receiver refused the file: ");
  EXPECT_EQ(peer_error_from_msg(MsgReject{"/only/path"})->text(), "the receiver refused the file: ");

  for (const Msg& other : {Msg{MsgAccept{}}, Msg{MsgDone{}}, Msg{MsgClose{}}})
    EXPECT_FALSE(peer_error_from_msg(other).has_value());
}

TEST(PeerErrorTest, FoundUnderContextAndDebugForms) {
  const Error e = peer_error("said \"no\"\n").context("lane 0");
  ASSERT_TRUE(e.holds<PeerError>());
  EXPECT_EQ(e.text(), "lane 0: said \"no\"\n");
  EXPECT_EQ(e.find<PeerError>()->debug(), "PeerError(\"said \\\"no\\\"\\n\")");
  // The pretty form spreads over three lines, with a four-space indent and a trailing comma.
  EXPECT_EQ(PeerError("x\\y").debug_pretty(), "PeerError(\n    \"x\\\\y\",\n)");
  EXPECT_FALSE(Error::msg("local").holds<PeerError>());
}

}  // namespace
}  // namespace tarlume
