// The askpass client as ssh runs it: this test program started again with the askpass
// variables a listener gave and the prompt as its argument (its main turns into the
// client then).
#include "engine/ssh/askpass_client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "engine/ssh/askpass.h"
#include "tests/engine/ssh/askpass_test_support.h"
#include "tests/support/self_spawn.h"
#include "tests/support/stderr_capture.h"

namespace tarlume {
namespace {

// Runs SSH_ASKPASS of `vars` with `prompt` as ssh does: the variables in its
// environment, its standard output and error read back.
test::ChildOutcome run_askpass_client(const AskpassVariables& vars, const std::string& prompt) {
  int out[2];
  int err[2];
  // O_CLOEXEC keeps these four descriptors from surviving an exec, so no started program holds a
  // stray write end open.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return {};
  }
  // From here each end has an owner, so both returns below close whatever is still held.
  UniqueFd out_read(out[0]), out_write(out[1]), err_read(err[0]), err_write(err[1]);
  test::SelfSpawnOptions o;
  for (const auto& [name, value] : vars) o.env.push_back(name + "=" + value);
  o.in = test::kDevNullFd;
  o.out = out_write.get();
  o.err = err_write.get();
  // The program to run comes from the variables themselves, and the prompt is its only argument,
  // as one string even when it spans lines.
  const pid_t pid = test::spawn_program(test::askpass_variable(vars, "SSH_ASKPASS"), {prompt}, o);
  // A pipe reports its end only once every write end is closed. If this process kept its own
  // copies, reading the child's output to the end would never finish.
  out_write.reset();
  err_write.reset();
  if (pid <= 0) {
    ADD_FAILURE() << "cannot start " << test::askpass_variable(vars, "SSH_ASKPASS");
    return {};
  }
  return test::finish_child(pid, std::move(out_read), std::move(err_read));
}

TEST(AskpassClientTest, PrintsTheListenersAnswerForSsh) {
  // Answers are handed out in order: "yes" to the first question, "typed pw" to the second.
  test::FakeTerminal terminal({"yes", "typed pw"});
  Result<AskpassListener> opened = askpass_open({}, terminal.options());
  ASSERT_TRUE(opened.ok());

  // ssh's host-key question spans lines and asks yes/no on the last: it reaches the
  // listener whole, as one line.
  const test::ChildOutcome confirmed = run_askpass_client(
      askpass_register(*opened),
      "The authenticity of host 'build-1 (10.0.0.5)' can't be established.\n"
      "Are you sure you want to continue connecting (yes/no/[fingerprint])? ");
  EXPECT_EQ(confirmed.exit_code, 0) << confirmed.err;
  EXPECT_EQ(confirmed.out, "yes\n");
  EXPECT_EQ(confirmed.err, "");

  const test::ChildOutcome typed = run_askpass_client(askpass_register(*opened), "alice@build-1's password: ");
  EXPECT_EQ(typed.exit_code, 0) << typed.err;
  EXPECT_EQ(typed.out, "typed pw\n");
  // The line break after "established." arrives as a space. In a request the prompt is a single
  // line after the token, so a raw break would cut off the part with "yes/no" that makes it a
  // confirmation.
  EXPECT_EQ(terminal.asked(),
            (std::vector<std::string>{"The authenticity of host 'build-1 (10.0.0.5)' can't be established. "
                                      "Are you sure you want to continue connecting (yes/no/[fingerprint])? ",
                                      "alice@build-1's password: "}));
}

TEST(AskpassClientTest, AnEmptyAnswerIsAnAnswer) {
  // Set but empty, which is not the same as unset. Declared before the listener, it also outlives
  // it.
  const test::ScopedEnv password("TARLUME_TEST_CLIENT_PASSWORD", "");
  Result<AskpassListener> opened = askpass_open({PasswordSource::Kind::Variable, "TARLUME_TEST_CLIENT_PASSWORD"});
  ASSERT_TRUE(opened.ok());
  const test::ChildOutcome got = run_askpass_client(askpass_register(*opened), "alice@build-1's password: ");
  EXPECT_EQ(got.exit_code, 0) << got.err;
  // The lone newline ends an answer of zero bytes; having no answer at all gives exit code 1 and
  // no output.
  EXPECT_EQ(got.out, "\n");
}

TEST(AskpassClientTest, FailsWithoutAnAnswer) {
  const auto check = [](const char* name, const AskpassVariables& vars, const std::string& err_start) {
    const test::ChildOutcome got = run_askpass_client(vars, "Verification code: ");
    EXPECT_EQ(got.exit_code, 1) << name;
    EXPECT_EQ(got.out, "") << name;
    EXPECT_TRUE(got.err.starts_with(err_start)) << name << ": " << got.err;
  };
  // No terminal options are needed, since none of the three cases gets as far as a question.
  Result<AskpassListener> opened = askpass_open({});
  ASSERT_TRUE(opened.ok());
  const AskpassVariables vars = askpass_register(*opened);
  AskpassVariables unknown_token;
  AskpassVariables no_address;
  for (const auto& [name, value] : vars) {
    // Same length and alphabet as a real token, so it is refused as unknown and not for its form.
    unknown_token.emplace_back(name, name == "TARLUME_ASKPASS_TOKEN" ? std::string(32, 'f') : value);
    if (name != "TARLUME_ASKPASS_ADDR") no_address.emplace_back(name, value);
  }
  check("refused token", unknown_token, "tarlume: no answer to the SSH prompt: no answer\n");
  check("no address", no_address, "tarlume: no answer to the SSH prompt: no askpass listener given\n");
  // Closed only after the first two checks, because without a listener the refused token would end
  // as a failed connect instead.
  askpass_close(*opened);
  // The address comes from the saved variables, as a closed listener gives an empty one. The
  // system's reason follows the last colon, hence the match by prefix.
  check("no listener", vars,
        "tarlume: no answer to the SSH prompt: cannot connect to the askpass listener " +
            test::askpass_variable(vars, "TARLUME_ASKPASS_ADDR") + ": ");
}

}  // namespace
}  // namespace tarlume
