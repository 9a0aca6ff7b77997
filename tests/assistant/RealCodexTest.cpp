// The real Codex tool, for what works without a network: it starts, answers
// the greeting, reads a signed-out account, and ends when its input closes.
#include <QProcess>

#include "AssistantTestSupport.h"

using namespace testsupport;
using assistant::CodexAccount;
using assistant::CodexAppServer;

namespace {

std::optional<fs::path> realCodex() {
  auto found = CodexAppServer::resolveBinary(5);
  // A stand-in left on the search path by another test does not count.
  if (found && fs::equivalent(*found, FakeServer::binary())) return std::nullopt;
  return found;
}

}  // namespace

TEST(RealCodex, StartsGreetsAndReadsASignedOutAccount) {
  app();
  auto binary = realCodex();
  if (!binary) GTEST_SKIP() << "the Codex CLI was not found (scripts/setup installs @openai/codex into the build tree)";
  // A home of its own, outside /tmp, that has never been signed in.
  ScopedEnv home("CORVANE_CODEX_HOME", scratch("codex-home").string());
  CodexAppServer::Options options;
  options.timeouts.initialize = options.timeouts.account = 60;  // node and the tool start cold on a busy machine
  options.locate = [binary] { return binary; };
  CodexAppServer codex(options);

  auto first = await<std::optional<CodexAccount>>([&](auto done) { codex.account(done); });
  ASSERT_TRUE(first.ok()) << errorText(first);
  EXPECT_EQ(first.get(), std::nullopt);
  qint64 pid = codex.childProcessId();
  EXPECT_NE(pid, 0);
  auto second = await<std::optional<CodexAccount>>([&](auto done) { codex.account(done); });
  ASSERT_TRUE(second.ok()) << errorText(second);
  EXPECT_EQ(codex.childProcessId(), pid);  // the greeted child is reused
}

TEST(RealCodex, EndsWhenItsInputCloses) {
  // What lets the application leave its link running at exit.
  auto binary = realCodex();
  if (!binary) GTEST_SKIP() << "the Codex CLI was not found (scripts/setup installs @openai/codex into the build tree)";
  QProcess codex;
  auto env = QProcessEnvironment::systemEnvironment();
  env.insert("CODEX_HOME", QString::fromStdString(scratch("codex-home").string()));
  env.insert("PATH", QString::fromStdString(CodexAppServer::childPath(*binary, 5)));
  codex.setProcessEnvironment(env);
  codex.start(QString::fromStdString(binary->string()), {"app-server", "--stdio"});
  ASSERT_TRUE(codex.waitForStarted(30000));
  codex.write(R"({"id":1,"method":"initialize","params":{"clientInfo":{"name":"corvane","title":"Corvane","version":"0.5.0"},"capabilities":{"experimentalApi":true}}})"
              "\n");
  QByteArray out;
  while (out.indexOf("\"id\":1") == -1 && codex.waitForReadyRead(60000)) out += codex.readAllStandardOutput();
  ASSERT_NE(out.indexOf("\"id\":1"), -1) << "no answer to the greeting";
  codex.closeWriteChannel();
  ASSERT_TRUE(codex.waitForFinished(60000)) << "still running after its input closed";
  EXPECT_EQ(codex.exitStatus(), QProcess::NormalExit);
}
