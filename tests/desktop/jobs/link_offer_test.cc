// The offer as the snapshot writes it: every key in its order, the in-memory fields and
// the receive page's upload token never, and a path that is not UTF-8 failing the text.
#include "desktop/jobs/link_offer.h"

#include <gtest/gtest.h>

#include <string>

namespace tarlume {
namespace {

namespace fs = std::filesystem;

// A failed append leaves through TL_TRY with its error, so a caller gets either the whole text or
// the reason there is none.
Result<std::string> offer_text(const LinkOffer& offer) {
  std::string out;
  TL_TRY(json::append_text(out, offer));
  return out;
}

TEST(LinkOfferTest, AFreshOfferWritesEveryKeyAsNullOrEmpty) {
  const Result<std::string> text = offer_text(LinkOffer{});
  ASSERT_TRUE(text.ok()) << text.error().text();
  // The comparison is exact, so a new key, a moved key or another default fails here. An unset
  // optional of the offer is written as null, but an unset web port leaves no "webPort" key in the
  // ticket at all; the test below sets it and expects the key right after "host".
  EXPECT_EQ(*text,
            R"({"id":0,"ticket":{"host":"","direction":"","remotePath":"","fileName":"","size":0,"folder":false,)"
            R"("rootName":"","startBy":0,"set":false,"fileCount":0,"resumeHours":0},"local":null,)"
            R"("firstTime":false,"continues":null,"resuming":false,"existing":null,"clash":null,)"
            R"("compare":null,"progress":null,"starting":false,"items":[],"total":0,"fileCount":0,)"
            R"("receive":null})");
}

// A send to a receive page on a server at port 8443, continuing job 7, with two items;
// the in-memory fields and the token hold texts that must not appear.
LinkOffer receive_offer() {
  LinkOffer o;
  o.id = 12;
  o.ticket.host = "files.example";
  o.ticket.web_port = 8443;
  o.ticket.direction = "upload";
  o.ticket.remote_path = "in/box";
  o.ticket.file_name = "box";
  o.ticket.folder = true;
  o.local = fs::path("/home/u/Send");
  o.first_time = true;
  o.continues = 7;
  o.resuming = true;
  o.existing = OfferExisting::Partial;
  o.compare = OfferCompare::NotStored;
  o.progress = "Checking 40%";
  o.starting = true;
  // The items hold 2 and 1 files while file_count is set to 4 below. The expected text has
  // "fileCount":4, so it matches only a writer that copies the stored field and does not add up
  // the items.
  o.items = {{"/home/u/Send/a b", "a b", true, 300, 2}, {"/home/u/x.bin", "x.bin", false, 5, 1}};
  o.total = 305;
  o.file_count = 4;
  Receive r;
  r.stage = kReceiveStarting;
  r.problems = {"Too big."};
  r.origin = "https://files.example:8443";
  r.upload_token = "secret-upload-token";
  o.receive = r;
  // The ticket text, the second address and the two flags set from here on have no key in the
  // expected text. They get values that differ from the defaults, so that a writer which starts to
  // emit one of them cannot pass unnoticed.
  o.ticket_text = "secret-ticket-text";
  o.again = "https://again.example/page";
  o.identical = true;
  o.replace_existing = true;
  return o;
}

TEST(LinkOfferTest, AnOfferWritesItsKeysInOrderAndNothingKeptInMemoryOnly) {
  const Result<std::string> text = offer_text(receive_offer());
  ASSERT_TRUE(text.ok()) << text.error().text();
  EXPECT_EQ(*text,
            R"({"id":12,"ticket":{"host":"files.example","webPort":8443,"direction":"upload",)"
            R"("remotePath":"in/box","fileName":"box","size":0,"folder":true,"rootName":"","startBy":0,)"
            R"("set":false,"fileCount":0,"resumeHours":0},"local":"/home/u/Send","firstTime":true,)"
            R"("continues":7,"resuming":true,"existing":"partial","clash":null,"compare":"not-stored",)"
            R"("progress":"Checking 40%","starting":true,)"
            R"("items":[{"path":"/home/u/Send/a b","name":"a b","folder":true,"size":300,"files":2},)"
            R"({"path":"/home/u/x.bin","name":"x.bin","folder":false,"size":5,"files":1}],)"
            R"("total":305,"fileCount":4,)"
            R"("receive":{"send":{"submissionId":"","name":"","message":"","ownerName":"",)"
            R"("branding":{"companyName":"","accent":"","logo":"","logoDark":""},"showBadge":false,)"
            R"("senderEmail":"","senderName":"","maxBytesPerSubmission":null,"maxFiles":null,)"
            R"("allowedTypes":[],"roomLeft":null,"expiresAt":null,"limits":"","scanning":false},)"
            R"("stage":"starting","problems":["Too big."],"receipt":null,)"
            R"("origin":"https://files.example:8443"}})");
}

// The comparison word "not-stored" is covered by the test above, the other six by these rows. A
// new enumerator needs a row of its own, since nothing here walks the enumerations by itself.
TEST(LinkOfferTest, EveryWordOfTheEnumerationsIsWritten) {
  const struct {
    OfferExisting existing;
    OfferCompare compare;
    std::string_view words;
  } rows[] = {
      {OfferExisting::Folder, OfferCompare::Ask, R"("existing":"folder","clash":null,"compare":"ask")"},
      {OfferExisting::File, OfferCompare::Checking, R"("existing":"file","clash":null,"compare":"checking")"},
      {OfferExisting::Partial, OfferCompare::Different,
       R"("existing":"partial","clash":null,"compare":"different")"},
      {OfferExisting::File, OfferCompare::Disabled, R"("existing":"file","clash":null,"compare":"disabled")"},
      {OfferExisting::File, OfferCompare::Unavailable,
       R"("existing":"file","clash":null,"compare":"unavailable")"},
      {OfferExisting::File, OfferCompare::Unknown, R"("existing":"file","clash":null,"compare":"unknown")"},
  };
  for (const auto& r : rows) {
    // The rest of the offer stays at its defaults, which is why each expected fragment has
    // "clash":null between the two words. Searching for the three keys as one piece also checks
    // that they stand next to each other.
    LinkOffer o;
    o.existing = r.existing;
    o.compare = r.compare;
    const Result<std::string> text = offer_text(o);
    ASSERT_TRUE(text.ok());
    EXPECT_NE(text->find(r.words), std::string::npos) << *text;
  }
}

TEST(LinkOfferTest, APathThatIsNotUtf8FailsTheWholeText) {
  // The byte 0xff occurs in no UTF-8 text, while a path on the file system may hold it.
  const std::string bad = "/home/u/\xff";
  LinkOffer with_local = receive_offer();
  with_local.local = fs::path(bad);
  LinkOffer with_item = receive_offer();
  // The second item is the bad one, so the failure comes only after the earlier keys and the first
  // item were passed. The output must still read "kept" afterwards: a failed append may not leave
  // half an object behind what the caller had already collected.
  with_item.items[1].path = fs::path(bad);
  for (const LinkOffer& o : {with_local, with_item}) {
    std::string out = "kept";
    const Status s = json::append_text(out, o);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text(), json::kPathNotUtf8);
    EXPECT_EQ(out, "kept");
  }
}

}  // namespace
}  // namespace tarlume
