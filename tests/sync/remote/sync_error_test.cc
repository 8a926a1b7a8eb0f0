// The reply check's table (status and body to kind and text), the failure's display and
// debug forms, and the bound on a server's message.
#include "sync/remote/sync_error.h"

#include <gtest/gtest.h>

#include <string>

#include "receive/api/bounds.h"

namespace tarlume {
namespace {

using K = SyncErrorKind;

// The status settles some replies by itself, and the body's code settles others. A 404 gives
// NotFound and the fixed text "not found" whatever the body says, and a 403 stays Forbidden even
// with the code quota_full. At 401 or 400 the code chooses: quota_full gives QuotaFull, while
// QUOTA_FULL gives Other because case counts. Only the rows of kind Other carry the "HTTP
// <status>: " prefix in their text.
TEST(SyncErrorTest, ReplyCheckDecidesByStatusThenCode) {
  const struct {
    uint16_t status;
    std::string body;
    K kind;
    std::string text;
  } rows[] = {
      {500, "", K::Other, "HTTP 500: "},
      {502, "Bad Gateway", K::Other, "HTTP 502: Bad Gateway"},
      {503, "", K::Other, "HTTP 503: "},
      {401, R"({"error":{"code":"sync_revoked","message":"Access withdrawn."}})", K::Revoked, "Access withdrawn."},
      {401, R"({"error":{"code":"sync_token_replaced"}})", K::TokenReplaced, R"({"error":{"code":"sync_token_replaced"}})"},
      {401, R"({"error":{"code":"sync_expired","message":"Expired."}})", K::Expired, "Expired."},
      {401, R"({"error":{"code":"who_knows","message":"No."}})", K::Other, "HTTP 401: No."},
      {401, R"({"error":{"code":"no_room","message":"Full."}})", K::QuotaFull, "Full."},
      {401, R"({"error":{"code":"quota_full","message":"Full."}})", K::QuotaFull, "Full."},
      {400, R"({"error":{"code":"quota_full","message":"Full."}})", K::QuotaFull, "Full."},
      {400, R"({"error":{"code":"QUOTA_FULL","message":"Full."}})", K::Other, "HTTP 400: Full."},
      {404, R"({"error":{"code":"sync_revoked","message":"gone"}})", K::NotFound, "not found"},
      {404, "anything", K::NotFound, "not found"},
      {403, R"({"error":{"code":"sync_revoked","message":"Not yours."}})", K::Forbidden, "Not yours."},
      {403, R"({"error":{"code":"quota_full","message":"Not yours."}})", K::Forbidden, "Not yours."},
      {409, R"({"error":{"code":"x","message":"Changed."}})", K::Conflict, "Changed."},
      {426, R"({"error":{"message":"Update."}})", K::UpgradeRequired, "Update."},
      {507, R"({"error":{"message":"Disk."}})", K::QuotaFull, "Disk."},
      {507, "", K::QuotaFull, ""},
      // "error" not an object: no code, and the message is the whole body.
      {401, R"({"error":"sync_revoked"})", K::Other, R"(HTTP 401: {"error":"sync_revoked"})"},
      // A code that is a number is no code.
      {401, R"({"error":{"code":7,"message":"m"}})", K::Other, "HTTP 401: m"},
      // A message of another type falls back to the whole body.
      {409, R"({"error":{"message":["m"]}})", K::Conflict, R"({"error":{"message":["m"]}})"},
      {500, R"({"error":{"code":"sync_revoked","message":"m"}} x)", K::Other,
       R"(HTTP 500: {"error":{"code":"sync_revoked","message":"m"}} x)"},
  };
  for (const auto& r : rows) {
    // The reply's text is its message when that is a string, otherwise the whole body. The 401 row
    // with sync_token_replaced and no message therefore expects the JSON itself as its text.
    const SyncError e = check_sync_reply(r.status, r.body);
    EXPECT_EQ(e.kind(), r.kind) << r.status << " " << r.body;
    EXPECT_EQ(e.text(), r.text) << r.status << " " << r.body;
  }
}

TEST(SyncErrorTest, DisplayIsTheTextAloneAndDebugNamesTheKind) {
  EXPECT_EQ(SyncError(K::Conflict, "Changed.").text(), "Changed.");
  EXPECT_EQ(SyncError(K::Conflict, "Changed.").debug(), "Conflict(Changed.)");
  // NotFound keeps no text of its own: the "dropped" passed in here is lost, and the debug form
  // has no parentheses. Other with an empty text still prints them, as "Other()".
  EXPECT_EQ(SyncError(K::NotFound, "dropped").text(), "not found");
  EXPECT_EQ(SyncError(K::NotFound, "dropped").debug(), "NotFound");
  EXPECT_EQ(SyncError(K::Other, "").debug(), "Other()");
  const char* names[] = {"Revoked", "TokenReplaced", "Expired", "UpgradeRequired", "Conflict",
                         "Forbidden", "NotFound", "Unreachable", "QuotaFull", "DiskFull",
                         "InUse", "Denied", "Other"};
  // The index is cast straight to a kind, so the names must stand in the order of the enumerators.
  // A kind added in the middle needs its name at the same position here, or each later row
  // compares against its neighbour.
  for (size_t i = 0; i < std::size(names); ++i) {
    EXPECT_EQ(sync_error_kind_name(static_cast<K>(i)), names[i]);
  }
}

TEST(SyncErrorTest, FoundByTypeUnderContextPhrases) {
  // The context phrase wraps the typed error, and the kind must still be found beneath it. The
  // cause "connect refused" is reachable through cause() but does not appear in the displayed
  // text.
  const Error e = sync_error(K::Unreachable, "no route", Error::msg("connect refused")).context("list the folder");
  ASSERT_EQ(sync_error_kind(e), K::Unreachable);
  ASSERT_NE(e.find<SyncError>()->cause(), nullptr);
  EXPECT_EQ(e.find<SyncError>()->cause()->text(), "connect refused");
  EXPECT_EQ(e.text(), "list the folder: no route");
  EXPECT_EQ(sync_error_kind(Error::msg("plain")), std::nullopt);
}

TEST(SyncErrorTest, AServersMessageIsCutToItsBound) {
  // One mebibyte, 1,048,576 bytes, stands in for a body far longer than any sentence worth
  // showing.
  const std::string huge(1 << 20, 'm');
  const SyncError plain = check_sync_reply(502, huge);
  // The bound applies to the server's part alone, so the ten bytes of "HTTP 502: " are allowed on
  // top of it.
  EXPECT_LE(plain.text().size(), std::string("HTTP 502: ").size() + kMaxServerMessageBytes);
  EXPECT_TRUE(plain.text().starts_with("HTTP 502: mmm"));
  const SyncError json = check_sync_reply(409, R"({"error":{"message":")" + huge + R"("}})");
  EXPECT_EQ(json.kind(), K::Conflict);
  // A Conflict text has no status prefix, so here the bound holds for the whole text.
  EXPECT_LE(json.text().size(), kMaxServerMessageBytes);
}

}  // namespace
}  // namespace tarlume
