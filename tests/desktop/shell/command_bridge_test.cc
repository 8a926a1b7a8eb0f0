/*
 * Exercises both directions of the bridge between page and program: reading a message into a
 * command name and an arguments object, and writing an answer as a JSON envelope. It also checks
 * the dispatch that refuses every command and the text of the script given to the page.
 */
#include "desktop/shell/command_bridge.h"

#include <gtest/gtest.h>

#include <string>

namespace tarlume {
namespace {

TEST(CommandBridgeTest, OnlyACommandTextAndAnArgumentsObjectAreRead) {
  struct Case {
    const char* text;
    bool ok;
    const char* command = "";
  };
  const Case cases[] = {
      {R"({"cmd":"snapshot","args":{}})", true, "snapshot"},
      {R"({"args":{"offer":3},"cmd":"start"})", true, "start"},
      {R"( {"cmd":"","args":{}} )", true, ""},
      {R"({"cmd":"snapshot"})", false},
      {R"({"args":{}})", false},
      {R"({"cmd":"snapshot","args":[]})", false},
      {R"({"cmd":"snapshot","args":null})", false},
      {R"({"cmd":7,"args":{}})", false},
      {R"({"cmd":"a","cmd":"b"})", false},
      {R"({"cmd":"a","args":{},"args":{}})", false},
      {R"({"cmd":"a","args":{},"x":1})", false},
      {R"({"cmd":"a","args":{}} trailing)", false},
      {R"({"cmd":"a\ud800","args":{}})", false},
      {R"(["snapshot",{}])", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<BridgeMessage> m = read_bridge_message(c.text);
    // Asserted so that a refused message is not dereferenced below.
    ASSERT_EQ(m.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(m->command, c.command);
      EXPECT_NE(m->args.as_object(), nullptr);
    }
  }
  Result<BridgeMessage> m = read_bridge_message(R"({"cmd":"start","args":{"offer":3}})");
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->args.find("offer")->as_u64(), 3u);
}

TEST(CommandBridgeTest, AnswersAreEnvelopesWithPlainSentences) {
  // The value is already JSON and goes in unquoted, with an empty one written as null; an error is
  // plain text and gets escaped.
  EXPECT_EQ(answer_envelope(CommandAnswer::value(R"({"a":[1,2]})")), R"({"ok":true,"value":{"a":[1,2]}})");
  EXPECT_EQ(answer_envelope(CommandAnswer::value("")), R"({"ok":true,"value":null})");
  EXPECT_EQ(answer_envelope(CommandAnswer::refuse("Say \"no\"\n.")), R"({"ok":false,"error":"Say \"no\"\n."})");
}

TEST(CommandBridgeTest, TheDefaultDispatchRefusesEveryNameAsUnknown) {
  BridgeDispatch dispatch = unknown_command_dispatch();
  std::optional<CommandAnswer> got;
  dispatch("snapshot", json::Value(json::Value::Object{}), [&](CommandAnswer a) { got = std::move(a); });
  // Checked right after the call, so this dispatch must answer before it returns.
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->ok);
  EXPECT_EQ(got->text, unknown_command_text("snapshot"));
  // Pins the wording itself, since the line above merely compares two functions with each other.
  EXPECT_EQ(got->text, "There is no command named snapshot.");
}

TEST(CommandBridgeTest, TheScriptNamesTheObjectAndTheHandlerOnly) {
  const std::string script = bridge_script();
  EXPECT_NE(script.find("window.webkit.messageHandlers.tarlume"), std::string::npos);
  EXPECT_NE(script.find("\"__TARLUME__\""), std::string::npos);
  EXPECT_NE(script.find("\"__TARLUME_EVENT__\""), std::string::npos);
  EXPECT_NE(script.find("Object.freeze({ invoke, listen, onDragDropEvent })"), std::string::npos);
  // The search is case-sensitive, so Object.freeze does not match; neither capitalised word may
  // remain in the finished script.
  EXPECT_EQ(script.find("OBJECT"), std::string::npos);
  EXPECT_EQ(script.find("HANDLER"), std::string::npos);
}

}  // namespace
}  // namespace tarlume
