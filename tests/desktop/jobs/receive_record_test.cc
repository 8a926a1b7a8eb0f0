// The send to a receive page as transfers.json and the snapshot hold it: what each kind
// of stored text reads as, what it is written back as, and, on generated records, that
// writing and reading back loses only the upload token, in both layouts.
#include "desktop/jobs/receive_record.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <string_view>

#include "base/json.h"

namespace tarlume {
namespace {

// The shortest object text that reads as a record: the table below shows that leaving out either
// key makes it unreadable. It is also the base record that each readable table row alters.
constexpr std::string_view kReady = R"({"send":{},"stage":"ready"})";

// The record written as a job's entry: {"receive":...}.
std::string job_text(const std::optional<Receive>& receive, json::Style style) {
  std::string out;
  json::Writer w(out, style);
  w.begin_object();
  write_receive_entry(w, receive);
  w.end_object();
  // EXPECT, not ASSERT, because a fatal assertion returns without a value and compiles only in a
  // void function. A write that fails still returns its text, so the caller's comparison shows it
  // too.
  EXPECT_TRUE(w.finish().ok());
  return out;
}

// The "receive" entry of a job's text, read as Job::read reads it.
Result<std::optional<Receive>> read_job(std::string_view text) {
  // Starts out holding a record, so a job text without the key passes only if the reader clears
  // it. Starting from nullopt would hide a reader that leaves the target alone.
  std::optional<Receive> receive = Receive{};
  TL_TRY(json::read_record(text, [&](json::Fields& f) { f.defaulted("receive", receive); }));
  return receive;
}

// Uses to_text's default style; the full text expected in the defaults test shows that it is
// compact.
std::string written(const Receive& r) { return json::to_text(r); }

TEST(ReceiveRecordTest, NullAndNoKeyAreNoRecord) {
  for (const std::string_view text : {R"({"receive":null})", "{}", R"({"other":1})"}) {
    const Result<std::optional<Receive>> got = read_job(text);
    ASSERT_TRUE(got.ok()) << text << ": " << got.error().text();
    EXPECT_FALSE(got->has_value()) << text;
  }
  EXPECT_FALSE(read_receive("null")->has_value());
  // The key is written even when there is no record, so a job's entry has the same keys either
  // way.
  EXPECT_EQ(job_text(std::nullopt, json::Style::Compact), R"({"receive":null})");
  EXPECT_EQ(job_text(std::nullopt, json::Style::Pretty), "{\n  \"receive\": null\n}");
}

TEST(ReceiveRecordTest, OnlySendAndStageGiveEveryDefault) {
  const Result<std::optional<Receive>> got = read_receive(kReady);
  ASSERT_TRUE(got.ok() && got->has_value()) << got.error().text();
  // Built from the struct's own initial values, so this comparison fails if they and the reader's
  // defaults drift apart.
  Receive want;
  want.stage = "ready";
  EXPECT_EQ(**got, want);
  // Every key comes back, null for each absent value.
  EXPECT_EQ(written(**got),
            R"({"send":{"submissionId":"","name":"","message":"","ownerName":"",)"
            R"("branding":{"companyName":"","accent":"","logo":"","logoDark":""},"showBadge":false,)"
            R"("senderEmail":"","senderName":"","maxBytesPerSubmission":null,"maxFiles":null,)"
            R"("allowedTypes":[],"roomLeft":null,"expiresAt":null,"limits":"","scanning":false},)"
            R"("stage":"ready","problems":[],"receipt":null,"origin":""})");
  // A record read over one that holds a token has none.
  Receive reused;
  // The read has to reset the whole target, not just the keys it meets. The token never stands in
  // the text, so a leftover one would otherwise pass from one send to the next.
  reused.upload_token = "t0k";
  ASSERT_TRUE(json::read(kReady, reused).ok());
  EXPECT_EQ(reused, want);
}

TEST(ReceiveRecordTest, StoredTextTable) {
  // Unreadable rows leave `want` and `written` empty. Calling an empty std::function throws, so
  // the loop must leave such a row before it gets to `want`.
  struct Case {
    std::string_view text;
    bool readable;
    std::function<void(Receive&)> want;  // from the record of kReady
    std::string_view written;            // a part of the text written back; empty: none
  };
  // For rows that read exactly like kReady; an empty function cannot stand in for it, since `want`
  // is called for each readable row.
  const auto ready = [](Receive&) {};
  // The number rows mark the edges of a 64-bit count: 18446744073709551615 is UINT64_MAX and is
  // kept, one more is refused, and 1e3 is refused although its value is whole, because of how it
  // is spelled.
  const Case cases[] = {
      {R"({"send":{}})", false, {}, {}},
      {R"({"stage":"ready"})", false, {}, {}},
      {R"({"send":{},"stage":null})", false, {}, {}},
      {R"({"send":null,"stage":"ready"})", false, {}, {}},
      {R"({"send":{},"stage":7})", false, {}, {}},
      // Limits: null is none; only whole numbers in 64 bits.
      {R"({"send":{"maxFiles":null},"stage":"ready"})", true, ready, R"("maxFiles":null)"},
      {R"({"send":{"maxFiles":-1},"stage":"ready"})", false, {}, {}},
      {R"({"send":{"maxFiles":2.5},"stage":"ready"})", false, {}, {}},
      {R"({"send":{"maxFiles":1e3},"stage":"ready"})", false, {}, {}},
      {R"({"send":{"maxFiles":18446744073709551615},"stage":"ready"})", true,
       [](Receive& r) { r.send.max_files = UINT64_MAX; }, R"("maxFiles":18446744073709551615,)"},
      {R"({"send":{"maxBytesPerSubmission":18446744073709551616},"stage":"ready"})", false, {}, {}},
      {R"({"send":{"roomLeft":0},"stage":"ready"})", true, [](Receive& r) { r.send.room_left = 0; },
       R"("roomLeft":0,)"},
      // Lists and records refuse null and take their empty forms.
      {R"({"send":{"allowedTypes":null},"stage":"ready"})", false, {}, {}},
      {R"({"send":{"branding":null},"stage":"ready"})", false, {}, {}},
      {R"({"send":{"allowedTypes":[],"branding":{}},"stage":"ready"})", true, ready, R"("allowedTypes":[],)"},
      {R"({"send":{},"stage":"ready","problems":null})", false, {}, {}},
      {R"({"send":{},"stage":"ready","origin":null})", false, {}, {}},
      // A receipt: {} is one with nothing in it, not settled; null is none.
      {R"({"send":{},"stage":"ready","receipt":{}})", true, [](Receive& r) { r.receipt = Receipt{}; },
       R"("receipt":{"submissionId":"","files":[],"bytes":0,"scanState":"","emailedTo":null})"},
      {R"({"send":{},"stage":"ready","receipt":null})", true, ready, R"("receipt":null)"},
      {R"({"send":{},"stage":"ready","receipt":{"files":[{"bytes":-1}]}})", false, {}, {}},
      // Unknown keys are skipped at every level and not written back.
      {R"({"send":{"branding":{"logo":"l","glow":"#fff"}},"stage":"ready","x":[{}]})", true,
       [](Receive& r) { r.send.branding.logo = "l"; }, R"("logo":"l","logoDark":"")"},
      {R"({"send":{},"stage":"ready","receipt":{"files":[{"path":"a","virus":"none"}]}})", true,
       [](Receive& r) { r.receipt = Receipt{"", {ReceiptFile{"a", 0, "", std::nullopt}}, 0, "", std::nullopt}; },
       R"("files":[{"path":"a","bytes":0,"checksum":"","scanResult":null}])"},
      // A key named like the token is just an unknown key.
      {R"({"send":{},"stage":"ready","uploadToken":"t0k"})", true, ready, {}},
      // Twice is unreadable, at every level.
      {R"({"send":{},"stage":"ready","stage":"done"})", false, {}, {}},
      {R"({"send":{"name":"a","name":"b"},"stage":"ready"})", false, {}, {}},
      // A stage the desktop does not write is kept.
      {R"({"send":{},"stage":"waiting-for-review"})", true, [](Receive& r) { r.stage = "waiting-for-review"; },
       R"("stage":"waiting-for-review")"},
      // The array form: send and stage at least; at most the five values.
      {R"([{}])", false, {}, {}},
      {R"([])", false, {}, {}},
      {R"([{},"ready"])", true, ready, {}},
      {R"([{"name":"N"},"done",["too big"],{"bytes":3},"https://h"])", true,
       [](Receive& r) {
         // Array elements go by position: send, stage, problems, receipt, origin. So ["too big"]
         // lands in problems and {"bytes":3} in a receipt whose other fields keep their defaults.
         // The row after this one has a sixth element and is refused.
         r.send.name = "N";
         r.stage = "done";
         r.problems = {"too big"};
         r.receipt = Receipt{};
         r.receipt->bytes = 3;
         r.origin = "https://h";
       },
       R"("problems":["too big"],)"},
      {R"([{},"ready",[],null,"",1])", false, {}, {}},
      {R"({"send":{},"stage":"ready"} x)", false, {}, {}},
  };
  for (const Case& c : cases) {
    const Result<std::optional<Receive>> got = read_receive(c.text);
    // Fatal, because the lines after it dereference the result or skip the row on the strength of
    // this answer.
    ASSERT_EQ(got.ok(), c.readable) << c.text;
    if (!got.ok()) continue;
    ASSERT_TRUE(got->has_value()) << c.text;
    // Read anew for each row, so one row's change cannot leak into the next row's expectation.
    Receive want = **read_receive(kReady);
    c.want(want);
    EXPECT_EQ(**got, want) << c.text;
    const std::string text = written(**got);
    if (!c.written.empty()) {
      EXPECT_NE(text.find(c.written), std::string::npos) << text;
    }
    // Checked against every readable row, so no row may use one of these as a value that is meant
    // to survive. The x carries its quotes because a bare x also occurs in maxFiles.
    for (const std::string_view dropped : {"glow", "virus", "uploadToken", "t0k", "\"x\""}) {
      EXPECT_EQ(text.find(dropped), std::string::npos) << text;
    }
  }
}

TEST(ReceiveRecordTest, ShortArrayNamesTheRecord) {
  // Length 1 is the number of elements found, and column 4 is the closing bracket of [{}], where
  // the list turned out too short. The five elements do not include the upload token, which has no
  // place in the text.
  EXPECT_EQ(read_receive("[{}]").error().text(),
            "invalid length 1, expected struct Receive with 5 elements at line 1 column 4");
}

TEST(ReceiveRecordTest, IndentedEntryAmongTheJobKeys) {
  Receive r;
  r.stage = "sending";
  r.problems = {"p"};
  r.origin = "https://h";
  r.upload_token = "t0k";
  std::string out;
  json::Writer w(out, json::Style::Pretty);
  // The entry sits inside an object inside an array, so the record's own keys start at six spaces
  // and those of send at eight. The keys before and after it show that write_receive_entry leaves
  // the writer's commas and nesting right for its neighbours.
  w.begin_array().begin_object().field("waitingForLink", false);
  write_receive_entry(w, r);
  w.key("clashes").begin_array().end_array().end_object().end_array();
  ASSERT_TRUE(w.finish().ok());
  EXPECT_TRUE(out.starts_with("[\n  {\n    \"waitingForLink\": false,\n    \"receive\": {\n      \"send\": {\n"
                              "        \"submissionId\": \"\",\n"))
      << out;
  // A list with one element is broken over lines, while the empty clashes list stays as [] on one
  // line.
  EXPECT_NE(out.find("\n      \"stage\": \"sending\",\n      \"problems\": [\n        \"p\"\n      ],\n"
                     "      \"receipt\": null,\n      \"origin\": \"https://h\"\n    },\n    \"clashes\": []\n  }\n]"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("t0k"), std::string::npos);
}

// Generated records: texts with what JSON escapes and what lies beyond ASCII.
class RecordMaker {
 public:
  explicit RecordMaker(uint64_t seed) : rng_(seed) {}

  // Sets every field, the token included, so a field that the writer or reader forgets shows up as
  // a difference in the round trip.
  Receive receive() {
    Receive r;
    r.send = send();
    // About one stage in eight is free text, since unknown stages must survive too. The 7 has to
    // equal the length of kStages: a larger number reads past its end, a smaller one never draws
    // the last stages.
    r.stage = pick(8) == 0 ? text() : std::string(kStages[pick(7)]);
    r.problems = texts();
    if (pick(2) == 0) r.receipt = receipt();
    r.origin = text();
    r.upload_token = std::string(kToken);
    return r;
  }

  // No entry of kPieces contains a p, so generated text can never spell this marker by chance, and
  // finding it in the output always means that the token was written.
  static constexpr std::string_view kToken = "upload-token-marker-Q7";

 private:
  static constexpr std::string_view kStages[] = {"opening", "ready", "starting", "sending", "finishing", "scanning",
                                                  "done"};
  // Multi-byte characters are whole entries, so any sequence of pieces is still valid UTF-8.
  // Entries such as {} and null must come back as plain text and not as JSON values.
  static constexpr std::string_view kPieces[] = {"a", "Invoices", " ", "\"", "\\", "/", "\n", "\t", "\x01", "\x7f",
                                                  "\xc3\xbc", "\xe6\x97\xa5", "\xe2\x80\xa8", "\xf0\x9f\x98\x80", "0",
                                                  "{}", "[", "null"};

  // The distribution includes its upper bound, hence n - 1: pick(4) gives 0 to 3. n must not be 0,
  // which would wrap to the largest size_t.
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  bool flag() { return pick(2) == 0; }

  std::string text() {
    std::string out;
    for (size_t n = pick(5); n > 0; --n) out += kPieces[pick(std::size(kPieces))];
    return out;
  }
  std::vector<std::string> texts() {
    std::vector<std::string> out(pick(4));
    for (std::string& t : out) t = text();
    return out;
  }
  // A quarter of the draws are 0, a quarter UINT64_MAX and the rest any 64-bit value. Most of
  // those lie above 2^53, where a detour through double would lose digits.
  uint64_t count() {
    switch (pick(4)) {
      case 0: return 0;
      case 1: return UINT64_MAX;
      default: return rng_();
    }
  }
  // Gives both nullopt and a present 0, which have to stay distinct after reading back; maybe_text
  // does the same with the empty string.
  std::optional<uint64_t> maybe_count() { return flag() ? std::optional<uint64_t>(count()) : std::nullopt; }
  std::optional<std::string> maybe_text() { return flag() ? std::optional<std::string>(text()) : std::nullopt; }

  SendInfo send() {
    SendInfo s;
    s.submission_id = text();
    s.name = text();
    s.message = text();
    s.owner_name = text();
    // Braces evaluate their arguments from left to right, so the draws keep a fixed order. In a
    // parenthesised call the order would be up to the compiler, and one seed could give different
    // records.
    s.branding = Branding{text(), text(), text(), text()};
    s.show_badge = flag();
    s.sender_email = text();
    s.sender_name = text();
    s.max_bytes_per_submission = maybe_count();
    s.max_files = maybe_count();
    s.allowed_types = texts();
    s.room_left = maybe_count();
    s.expires_at = maybe_text();
    s.limits = text();
    s.scanning = flag();
    return s;
  }
  Receipt receipt() {
    Receipt r;
    r.submission_id = text();
    for (size_t n = pick(4); n > 0; --n) r.files.push_back(ReceiptFile{text(), count(), text(), maybe_text()});
    r.bytes = count();
    r.scan_state = text();
    r.emailed_to = maybe_text();
    return r;
  }

  std::mt19937_64 rng_;
};

TEST(ReceiveRecordTest, WrittenRecordsReadBackWithoutTheirToken) {
  // A fixed seed makes a failing record come up again on the next run with the same standard
  // library.
  RecordMaker make(20261217);
  for (int n = 0; n < 500; ++n) {
    const Receive r = make.receive();
    Receive want = r;
    // The one difference the round trip may make.
    want.upload_token.reset();
    for (const json::Style style : {json::Style::Compact, json::Style::Pretty}) {
      const std::string job = job_text(r, style);
      const std::string alone = json::to_text(r, style);
      for (const std::string& text : {job, alone}) {
        EXPECT_EQ(text.find(RecordMaker::kToken), std::string::npos) << text;
        // Some texts contain a newline, but JSON writes it as an escape. A raw newline can
        // therefore come only from the layout: present in Pretty, absent in Compact.
        EXPECT_EQ(text.find('\n') != std::string::npos, style == json::Style::Pretty) << text;
      }
      const Result<std::optional<Receive>> from_job = read_job(job);
      ASSERT_TRUE(from_job.ok()) << job << ": " << from_job.error().text();
      ASSERT_TRUE(from_job->has_value());
      EXPECT_EQ(**from_job, want) << job;
      const Result<std::optional<Receive>> from_alone = read_receive(alone);
      ASSERT_TRUE(from_alone.ok()) << alone << ": " << from_alone.error().text();
      // Comparing the optional with a plain record is false when it is empty, so this needs no
      // has_value check first.
      EXPECT_EQ(*from_alone, want) << alone;
    }
  }
}

}  // namespace
}  // namespace tarlume
