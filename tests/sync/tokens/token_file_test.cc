// sync-tokens.json: its format read and written, its file mode, its temporary, and
// saves under every fault the save facility can meet.
#include <sys/stat.h>

#include <fstream>

#include "base/save_faults.h"
#include "tests/support/save_fault_loop.h"
#include "tests/sync/tokens/token_fixture.h"

namespace tarlume {
namespace {

namespace fs = std::filesystem;

// Makes the parent folders first, as a fresh fixture may not have them yet. The stream is a
// temporary, so the text is flushed and the file closed by the end of the statement.
void put_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Reads the bytes as they are, white space included. A file that cannot be opened gives an empty
// text, not an error.
std::string file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct ReadCase {
  const char* name;
  const char* text;
  TokenFile expected;
};

// Text that cannot be used reads as an empty TokenFile and still counts as a success, so a damaged
// file does not stop the program. A bad due time discards the whole schedule but keeps the tokens.
TEST(TokenFileTest, ReadsEveryFormAsTheFormatSays) {
  const TokenFile both{{{"srv-a", "ta"}}, {{"srv-a", 100}}};
  const TokenFile tokens_only{{{"srv-a", "ta"}}, {}};
  const ReadCase cases[] = {
      {"empty file", "", {}},
      {"white space", "  \n\t ", {}},
      {"not an object", "[1,2]", {}},
      {"tokens not an object", R"({"tokens": 5})", {}},
      {"a token not a text", R"({"tokens": {"srv-a": 5}})", {}},
      {"not JSON", R"({"tokens": {"srv-a": "ta")", {}},
      {"both keys missing", "{}", {}},
      {"both", R"({"tokens": {"srv-a": "ta"}, "renew_due": {"srv-a": 100}})", both},
      {"an extra key", R"({"tokens": {"srv-a": "ta"}, "renew_due": {"srv-a": 100}, "x": [1]})", both},
      {"renew_due only", R"({"renew_due": {"srv-a": 7}})", {{}, {{"srv-a", 7}}}},
      // One bad time costs only the schedule, never the tokens.
      {"a negative due time", R"({"tokens": {"srv-a": "ta"}, "renew_due": {"srv-a": -1}})", tokens_only},
      {"a fractional due time", R"({"tokens": {"srv-a": "ta"}, "renew_due": {"srv-a": 1.5}})", tokens_only},
      {"a due time as text", R"({"tokens": {"srv-a": "ta"}, "renew_due": {"srv-a": "1"}})", tokens_only},
      {"renew_due not an object", R"({"tokens": {"srv-a": "ta"}, "renew_due": 3})", tokens_only},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case, so no file from an earlier one can be read by mistake.
    test::TokenStoreFixture f;
    put_file(f.store.path, c.text);
    Result<TokenFile> read = TokenFile::read(f.store);
    ASSERT_TRUE(read.ok()) << read.error().text();
    EXPECT_EQ(*read, c.expected);
  }
}

// Before the first save there is no file, and that has to be a normal state.
TEST(TokenFileTest, AMissingFileReadsEmpty) {
  test::TokenStoreFixture f;
  Result<TokenFile> read = TokenFile::read(f.store);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, TokenFile{});
}

TEST(TokenFileTest, AFileThatCannotBeReadFailsAndIsNotWritten) {
  test::TokenStoreFixture f;
  fs::create_directories(f.store.path);  // a folder in its place: stat works, read does not
  Result<TokenFile> read = TokenFile::read(f.store);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().text().rfind("reading " + f.store.path.string() + ": ", 0), 0u) << read.error().text();
  // A save starts by reading what is there. Taking an unreadable file for an empty one would
  // replace the tokens in it, so the save has to fail instead.
  EXPECT_FALSE(f.save("srv-a", "ta").ok());
  EXPECT_TRUE(fs::is_directory(f.store.path));
}

TEST(TokenFileTest, WritesPrettyTokensThenScheduleWithoutAFinalNewline) {
  test::TokenStoreFixture f;
  // The maps are sorted by key, which makes the written text the same on every run.
  ASSERT_TRUE(TokenFile::write(f.store, {{{"srv-a", "ta"}, {"srv-b", "tb"}}, {{"srv-a", 1750000060}}}).ok());
  EXPECT_EQ(file_text(f.store.path),
            "{\n  \"tokens\": {\n    \"srv-a\": \"ta\",\n    \"srv-b\": \"tb\"\n  },\n"
            "  \"renew_due\": {\n    \"srv-a\": 1750000060\n  }\n}");
  ASSERT_TRUE(TokenFile::write(f.store, {}).ok());
  EXPECT_EQ(file_text(f.store.path), "{\n  \"tokens\": {},\n  \"renew_due\": {}\n}");
  // A token with a quote and a line break has to come back unchanged, which it can only do if the
  // writer escapes both.
  EXPECT_EQ(TokenFile::from_text(TokenFile::to_text({{{"a", "\"x\n"}}, {{"a", 1}}})),
            (TokenFile{{{"a", "\"x\n"}}, {{"a", 1}}}));
}

TEST(TokenFileTest, TheFileIsPrivateAndNoTemporaryStays) {
  test::TokenStoreFixture f;
  // With a umask of 0 the system takes no permission bits away, so the 0600 checked below can only
  // come from the save itself.
  const test::ScopedUmask wide(0);
  ASSERT_TRUE(f.save("srv-a", "ta").ok());
  struct stat st {};
  ASSERT_EQ(::stat(f.store.path.c_str(), &st), 0);
  // The mask drops the file type but keeps the special bits, so a stray setuid or sticky bit would
  // fail the check too.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(test::temporaries_in(f.folder()).empty());
  EXPECT_FALSE(fs::exists(f.store.sibling("json.tmp")));
}

TEST(TokenFileTest, APlantedTemporaryLinkLeavesItsTargetUntouched) {
  test::TokenStoreFixture f;
  const fs::path target = f.dir / "elsewhere.txt";
  put_file(target, "keep me");
  fs::create_directories(f.folder());
  // A link waits under the temporary's fixed name; a save that opened it and wrote through it
  // would overwrite the file it points to.
  fs::create_symlink(target, f.store.sibling("json.tmp"));
  ASSERT_TRUE(f.save("srv-a", "ta").ok());
  EXPECT_EQ(file_text(target), "keep me");
  EXPECT_EQ(f.read().tokens.at("srv-a"), "ta");
  // symlink_status looks at the link and not at its target, so a link left behind would be noticed
  // even if its target were gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(f.store.sibling("json.tmp"))));
}

TEST(TokenFileTest, ExtraKeysAreDroppedAtTheNextWrite) {
  test::TokenStoreFixture f;
  put_file(f.store.path, R"({"tokens": {"srv-a": "ta"}, "other": 1})");
  // The save reads the file, adds one token and writes everything back. The reader keeps only the
  // two known keys, so "other" is lost while srv-a stays.
  ASSERT_TRUE(f.save("srv-b", "tb").ok());
  EXPECT_EQ(file_text(f.store.path).find("other"), std::string::npos);
  EXPECT_EQ(f.read().tokens.size(), 2u);
}

TEST(TokenFileTest, EverySaveFaultKeepsTheTokensHeldBefore) {
  test::TokenStoreFixture f;
  const TokenFile before{{{"srv-a", "ta"}, {"srv-b", "tb"}}, {{"srv-a", 9}}};
  Status saved;
  // Each round runs three steps: put the known state back, save with one fault in place, then look
  // at what is on disk.
  const size_t runs = test::for_each_save_fault(
      [&] {
        std::error_code ec;
        // Clears whatever the previous fault left behind, so that each round starts from the same
        // two tokens.
        fs::remove_all(f.folder(), ec);
        ASSERT_TRUE(TokenFile::write(f.store, before).ok());
      },
      [&] { saved = f.save("srv-c", "tc"); },
      [&](const SaveFault& fault) {
        TokenFile now = f.read();
        // Indexing gives an empty text for a lost token, so the comparison fails as it should.
        // Whether srv-c made it into the file is left open, since a fault may strike after the new
        // file is in place.
        for (const auto& [id, token] : before.tokens) EXPECT_EQ(now.tokens[id], token) << id;
        EXPECT_EQ(now.renew_due, before.renew_due);
        (void)fault;
        EXPECT_TRUE(test::temporaries_in(f.folder()).empty());
      });
  // Guards the test itself: without a lower bound, a loop that never met a fault would pass.
  EXPECT_GE(runs, 4u);
  // Once the faults are over an ordinary save works again and brings the count from two tokens to
  // three.
  ASSERT_TRUE(f.save("srv-c", "tc").ok());
  EXPECT_EQ(f.read().tokens.size(), 3u);
}

}  // namespace
}  // namespace tarlume
