// The pairing, device and renewal records read strictly, the inspect reply and the
// folders written back for the page, and the device name's candidates in order.
#include <gtest/gtest.h>

#include "sync/tokens/device_name.h"
#include "sync/tokens/pairing.h"
#include "sync/tokens/pairing_records.h"

namespace tarlume {
namespace {

// The keys stand in the order the writer uses, so this one text serves both as input for the
// reader and as expected output of the writer.
constexpr const char* kFolder = R"({"rootId":"r1","path":"a/b","label":"Docs","canWrite":false,"direction":"receive"})";

// Builds an inspect reply from the six required keys, leaving out the one named by drop; an empty
// drop matches no key and keeps them all. The text in extra goes in after the last key and must
// bring its own leading comma. Dropping "folders" and passing a new folders member in extra
// replaces that value.
std::string inspect_body(const std::string& drop, const std::string& extra = "") {
  std::string body = "{";
  const std::pair<const char*, std::string> keys[] = {
      {"kind", "\"guest\""},          {"companyName", "\"Studio\""}, {"serverHost", "\"sync.example\""},
      {"deviceName", "\"desk\""},     {"accountEmail", "\"a@b.c\""}, {"folders", std::string("[") + kFolder + "]"}};
  // Tracks whether a comma is due, so that dropping the first key does not leave a comma right
  // after the brace.
  bool first = true;
  for (const auto& [k, v] : keys) {
    if (drop == k) continue;
    if (!first) body += ",";
    first = false;
    body += "\"" + std::string(k) + "\":" + v;
  }
  // Nothing checks extra against the keys already written, which is what lets a case repeat
  // "kind".
  return body + extra + "}";
}

struct RecordCase {
  const char* name;
  std::string body;
  const char* failure;  // nullptr: reads; else a text the failure holds
};

// Strict about required keys, repeated keys, value types and text after the object, but lenient
// about optional keys that are missing or null and about unknown keys, even nested ones.
TEST(PairingRecordsTest, InspectRepliesReadStrictly) {
  const RecordCase cases[] = {
      {"all required", inspect_body(""), nullptr},
      {"optional nulls", inspect_body("", R"(,"sharedBy":null,"expiresAt":null)"), nullptr},
      {"unknown keys skipped", inspect_body("", R"(,"other":{"deep":[1]})"), nullptr},
      {"no deviceName", inspect_body("deviceName"), "missing field `deviceName`"},
      {"no folders", inspect_body("folders"), "missing field `folders`"},
      {"a key twice", inspect_body("", R"(,"kind":"guest")"), "duplicate field `kind`"},
      {"text after", inspect_body("") + " x", "trailing characters"},
      {"canWrite as text", inspect_body("folders", R"(,"folders":[{"rootId":"r","path":"","label":"l","canWrite":"no","direction":"both"}])"),
       "expected a boolean"},
  };
  for (const RecordCase& c : cases) {
    SCOPED_TRACE(c.name);
    Result<PairInspectInfo> read = read_pair_inspect(c.body);
    if (c.failure == nullptr) {
      ASSERT_TRUE(read.ok()) << read.error().text();
    } else {
      ASSERT_FALSE(read.ok());
      // The text is searched for, not compared whole, because the reader puts its own context in
      // front of it.
      EXPECT_NE(read.error().text().find(c.failure), std::string::npos) << read.error().text();
    }
  }
}

TEST(PairingRecordsTest, TheOtherRecordsNeedTheirKeys) {
  // Left without its closing brace, so that each check can add the remaining key, or none, and
  // close the object itself.
  const std::string me =
      std::string(R"({"deviceId":"d","kind":"k","companyName":"c","serverHost":"h","accountEmail":"e","folders":[],)") +
      R"("headSeq":5,"minSeq":1,"serverTime":9)";
  EXPECT_FALSE(read_device_me(me + "}").ok());  // needsFullCompare is required though unused
  Result<DeviceMeInfo> read = read_device_me(me + R"(,"needsFullCompare":false})");
  ASSERT_TRUE(read.ok()) << read.error().text();
  EXPECT_TRUE(read->folders.empty());
  const std::string redeem = R"({"token":"t","deviceId":"d","kind":"k","companyName":"c","serverHost":"h",)"
                             R"("accountEmail":"e","folders":[])";
  EXPECT_FALSE(read_pair_redeem(redeem + "}").ok());  // no headSeq
  // A negative sequence number is accepted here; only a missing one is refused.
  EXPECT_TRUE(read_pair_redeem(redeem + R"(,"headSeq":-3})").ok());
  // The key is present but null, which must fail just like a missing token, or an empty token
  // could be stored.
  Result<PairRedeemInfo> null_token = read_pair_redeem(
      R"({"token":null,"deviceId":"d","kind":"k","companyName":"c","serverHost":"h","accountEmail":"e","folders":[],"headSeq":1})");
  EXPECT_FALSE(null_token.ok());
  // Zero seconds is a legal interval, while -1 and a missing value are not.
  EXPECT_TRUE(read_renewed_token(R"({"token":"t","tokenRenewSeconds":0})").ok());
  EXPECT_FALSE(read_renewed_token(R"({"token":"t","tokenRenewSeconds":-1})").ok());
  EXPECT_FALSE(read_renewed_token(R"({"token":"t"})").ok());
}

TEST(PairingRecordsTest, TheInspectReplyIsWrittenWithAllEightKeysInOrder) {
  // The input has six keys; sharedBy and expiresAt are absent, and the writer must still give them
  // as null, with sharedBy between accountEmail and folders.
  PairInspectInfo info = *read_pair_inspect(inspect_body(""));
  EXPECT_EQ(pair_inspect_json(info),
            std::string(R"({"kind":"guest","companyName":"Studio","serverHost":"sync.example","deviceName":"desk",)") +
                R"("accountEmail":"a@b.c","sharedBy":null,"folders":[)" + kFolder + R"(],"expiresAt":null})");
  // No folders gives an empty array, not null, so the page can go through the result without a
  // special case.
  EXPECT_EQ(live_folders_json({}), "[]");
  EXPECT_EQ(live_folders_json(info.folders), std::string("[") + kFolder + "]");
}

TEST(PairingRecordsTest, TheRedeemBodyHoldsExactlyItsThreeKeys) {
  EXPECT_EQ(pair_redeem_body("AB-12", "studio"), R"({"clientVersion":"2.17.0","code":"AB-12","deviceName":"studio"})");
}

// One machine as the name search would see it. A variable or path that is not in its map counts as
// absent, and a command without a value as one that gave no answer.
struct DeviceNameCase {
  const char* name;
  std::map<std::string, std::string> env;
  std::map<std::string, std::string> files;
  std::optional<std::string> command;
  const char* expected;
};

// COMPUTERNAME goes before HOSTNAME, the kernel's file before /etc/hostname, and the files before
// the command. White space and a final .local are cut first, and a candidate left empty is passed
// over: ".local" becomes nothing, so " desk.local \n" is tried next and gives "desk". When nothing
// is left the name is "My computer".
TEST(DeviceNameTest, TheFirstCandidateThatNamesWins) {
  const DeviceNameCase cases[] = {
      {"the kernel's name with .local and a line break", {}, {{"/proc/sys/kernel/hostname", "studio.local\n"}},
       "other", "studio"},
      {"nothing anywhere", {}, {}, std::nullopt, "My computer"},
      {"COMPUTERNAME first", {{"COMPUTERNAME", "win"}, {"HOSTNAME", "lin"}}, {}, std::nullopt, "win"},
      {"COMPUTERNAME only .local", {{"COMPUTERNAME", ".local"}, {"HOSTNAME", " desk.local \n"}}, {}, std::nullopt,
       "desk"},
      {"blank files, then /etc/hostname", {}, {{"/proc/sys/kernel/hostname", "  \n"}, {"/etc/hostname", "box\n"}},
       std::nullopt, "box"},
      {"the command last", {}, {}, std::string("cmd-host\n"), "cmd-host"},
      {"the command says nothing", {}, {}, std::string("\n"), "My computer"},
  };
  for (const DeviceNameCase& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceNameSources s;
    // The sources capture the case by reference; they are built and used within one round, so the
    // case outlives them.
    s.env = [&](const char* n) -> std::optional<std::string> {
      // Absent is told apart from present but blank, and the search must step over both.
      const auto it = c.env.find(n);
      return it == c.env.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    s.file = [&](const char* p) -> std::optional<std::string> {
      const auto it = c.files.find(p);
      return it == c.files.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    s.hostname_command = [&] { return c.command; };
    EXPECT_EQ(find_device_name(s), c.expected);
  }
}

// Without arguments the real machine is asked. Its name differs everywhere, so only the promise
// that the name is never empty can be checked.
TEST(DeviceNameTest, TheSystemGivesSomeName) { EXPECT_FALSE(find_device_name().empty()); }

}  // namespace
}  // namespace tarlume
