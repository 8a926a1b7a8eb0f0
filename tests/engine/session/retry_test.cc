/*
 * Checks how transfer errors are sorted: whether one is permanent, came from the peer, was
 * answered, or may be retried over HTTPS. Each table of constructed errors goes through one or two
 * of the predicates, and a row that disagrees prints the error's text. The rows vary both the
 * error's type and its wording, because the verdicts depend on both. The final test covers
 * local_failure, which marks an error as this machine's own and must keep the text, phrases and OS
 * number that the predicates work from.
 */
#include "engine/session/retry.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "base/json.h"
#include "base/refused.h"
#include "engine/net/handshake.h"
#include "engine/session/local_failure.h"
#include "proto/peer_error.h"

namespace tarlume {
namespace {

// Carries an HTTP status as a typed field, so the retry rule can read the number instead of
// searching the text for it.
Error refused(uint16_t status, std::string text) { return Error::make<Refused>(status, std::move(text)); }

// An OS failure is judged by its number even under added context, so EACCES stays permanent
// although its text says "try again later". A plain message has no such number and is judged by
// its phrases alone.
TEST(RetryTest, PermanentByOsKindOrNumber) {
  struct Case {
    Error error;
    bool permanent;
  };
  const Case cases[] = {
      // The kind decides whatever the words say.
      {Error::os(EACCES, "try again later").context("opening the part file"), true},
      {Error::os(EPERM, "refused").context("setting the mode"), true},
      {Error::os(ENOENT, "gone").context("reading x"), true},
      {Error::os(28, "out of room"), true},
      {Error::os(122, "over the limit"), true},
      {Error::os(ENOSPC), true},
      {Error::os(ECONNRESET).context("lane 1"), false},
      {Error::os(ETIMEDOUT), false},
      {Error::os(EEXIST, "not a private folder"), false},
      // 28 in a text without an OS failure: only through "no space left".
      {Error::msg("write failed with error 28"), false},
      {Error::msg("os error 28: No space left on device"), true},
  };
  for (const Case& c : cases) EXPECT_EQ(error_is_permanent(c.error), c.permanent) << c.error.text();
}

// With no type or OS number to go by, one known phrase anywhere in the text is enough. Letter case
// is ignored and no word boundary is needed, so rewording a message elsewhere in the program can
// change its verdict here.
TEST(RetryTest, PermanentPhrasesAnywhereInAnyCase) {
  const char* const permanent[] = {
      "Permission denied (publickey,password)",
      "writing: No space left on device",
      "open: no such file or directory",
      "a.bin is not a regular file",
      "target Is A Directory",
      "SSH Authentication failed",
      "Host key verification failed.",
      "the server speaks an older protocol version",
      "the other side speaks version 9",
      "the name climbs out of the folder",
      "an absolute path was named",
      "the name holds a drive letter",
      "the name holds a NUL byte",
      "receiving: the hash differs",
      "receiver: the read-back check failed",
      "cannot read the key file",
      "this link has expired; ask for a new one",
      "a.bin is already there",
      "names such as CON are reserved",
      "this file cannot be stored here",
      "the server is too old; update it and try again",
      "this transfer was stopped by an administrator",
      "your quota is full",
      "the folder can't take more files",
      // Inside longer words, in a cause, and after non-ASCII text.
      "step: reauthentications",
      "caf\xc3\xa9 \xe2\x80\x94 HASH DIFFERS",
      "\xc3\x89tape: NO SUCH FILE",
  };
  for (const char* text : permanent) {
    // The phrase sits in the inner message with context on top, so the search has to cover the
    // whole chain and not just the outermost layer.
    EXPECT_TRUE(error_is_permanent(Error::msg(text).context("sending a.bin"))) << text;
  }
  // Near misses: a phrase has to match in full. "hash differ" is one letter short of "hash
  // differs", "no space" lacks "left", and the doubled blank breaks "permission denied".
  const char* const temporary[] = {
      "connection reset by peer", "the server did not answer", "timed out", "no space", "hash differ",
      "permission  denied",
  };
  for (const char* text : temporary) EXPECT_FALSE(error_is_permanent(Error::msg(text))) << text;
}

// A PeerError counts whatever it says. Other errors count only through "receiver: " or "sender: "
// in some layer, in lower case and with the blank after the colon, which is why "receiver:disk
// full" fails.
TEST(RetryTest, FromPeerByTypeOrByExactText) {
  struct Case {
    Error error;
    bool from_peer;
  };
  const Case cases[] = {
      {peer_error("the receiver refused the file: no room").context("lane 0"), true},
      {peer_error("anything"), true},
      {Error::msg("receiver: disk full"), true},
      {Error::msg("sender: gone").context("lane 0"), true},
      {Error::msg("finishing").context("the receiver: x"), true},
      {Error::msg("Receiver: disk full"), false},
      {Error::msg("receiver:disk full"), false},
      {Error::msg("the receiver went away"), false},
      {Error::os(ECONNREFUSED), false},
  };
  for (const Case& c : cases) EXPECT_EQ(error_is_from_peer(c.error), c.from_peer) << c.error.text();
}

// For a Refused the status alone decides: 408, 429 and 500 to 599 are retried, while 404, 499 and
// 600 are not. So the 503 row stays retryable although its texts hold "cannot write" and
// "receiver: ", either of which ends the attempts in an untyped error. Those wordings are
// case-sensitive, as "Cannot write" shows. A local failure is final even around ETIMEDOUT.
TEST(RetryTest, HttpsRetryRule) {
  struct Case {
    Error error;
    bool retryable;
  };
  const Case cases[] = {
      {refused(404, "not found"), false},
      {refused(403, "forbidden").context("fetching the ticket"), false},
      {refused(400, "bad request"), false},
      {refused(499, "x"), false},
      {refused(600, "x"), false},
      {refused(408, "timeout"), true},
      {refused(429, "slow down"), true},
      {refused(500, "x"), true},
      {refused(503, "cannot write").context("receiver: cannot move"), true},
      {refused(599, "x"), true},
      {peer_error("the other side reported an error: busy"), false},
      {Error::msg("connection reset"), true},
      {Error::os(ECONNRESET).context("uploading block 3"), true},
      {Error::msg("cannot move the part file into place"), false},
      {Error::msg("cannot write to x"), false},
      {Error::msg("cannot read x"), false},
      {Error::msg("cannot create x"), false},
      {Error::msg("cannot size x"), false},
      {Error::msg("y").context("receiver: z"), false},
      {Error::msg("sender: gone"), false},
      {Error::msg("Cannot write"), true},
      {local_failure(Error::os(ETIMEDOUT).context("reading /a.bin")), false},
      {json::data_error("missing field `a`"), true},
  };
  for (const Case& c : cases) EXPECT_EQ(https_error_is_retryable(c.error), c.retryable) << c.error.text();
}

// A failure on this machine or a refused key is no missing answer and no reason to try
// again, whatever its words; a plain failure of the path is neither.
TEST(RetryTest, LocalFailuresAndRefusedKeysWereAnswered) {
  struct Case {
    Error error;
    bool answered;
    bool permanent;
  };
  const Case cases[] = {
      {local_failure(Error::os(EISDIR).context("cannot create /a")), true, true},
      {local_failure(Error::msg("nothing was chosen to send")), true, true},
      {Error::make<HelloRefused>("127.0.0.1:9 answered over UDP but not under this transfer's key"), true, true},
      {peer_error("the receiver refused the file: no room"), true, false},
      {Error::msg("no answer from 127.0.0.1:9 over UDP"), false, false},
      {Error::os(ECONNREFUSED).context("connecting"), false, false},
  };
  // The two verdicts are independent: a refusal by the peer was answered, yet neither its type nor
  // its words make it permanent.
  for (const Case& c : cases) {
    EXPECT_EQ(error_was_answered(c.error), c.answered) << c.error.text();
    EXPECT_EQ(error_is_permanent(c.error), c.permanent) << c.error.text();
  }
}

// The kind changes; the text, its phrases and the system's number stay.
TEST(LocalFailureTest, KeepsTheTextPhrasesAndErrno) {
  const Error os = Error::os(ENOTDIR).context("cannot create /f/in").context("receiving");
  const Error local = local_failure(os);
  // Stops the test if the type is wrong, because the next line goes through the pointer that find
  // returns.
  ASSERT_TRUE(local.holds<LocalFault>());
  EXPECT_EQ(local.find<LocalFault>()->code(), ENOTDIR);
  EXPECT_EQ(local.text(), os.text());
  EXPECT_EQ(local.phrases(), os.phrases());
  // Marking an error twice must leave its text alone, so a caller need not check whether it was
  // marked before.
  EXPECT_EQ(local_failure(local).text(), os.text());
  // The other side's report stays the other side's.
  EXPECT_TRUE(local_failure(peer_error("receiver: full")).holds<PeerError>());
  // An error without an OS failure has no number to pass on, and code() then gives 0.
  EXPECT_EQ(local_failure(Error::msg("plain")).find<LocalFault>()->code(), 0);
}

}  // namespace
}  // namespace tarlume
