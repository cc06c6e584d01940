// One verdict on a configuration: --check-config says it on its first line
// and lists every problem; the daemon refuses the same file with the same
// messages.
#include "Harness.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <tuple>

namespace orvane::daemon::integration {
namespace {

namespace fs = std::filesystem;

// Gives each test a fresh directory under /tmp holding the configuration, the secret files it
// names, the daemon's state and one output file per run, and removes it all afterwards; `write`
// fills the directory and `run` starts orvaned on it.
class ConfigVerdict : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/orvaned-verdict-XXXXXX";
    // mkdtemp rewrites the XXXXXX in its argument, so the pattern has to be a writable array
    // rather than a string literal.
    directory_ = ::mkdtemp(pattern);
  }
  void TearDown() override { fs::remove_all(directory_); }

  // The temporary ofstream is closed at the end of its statement, before chmod, so the mode is set
  // on a file already complete; by default only the owner may read it.
  fs::path write(const std::string& name, const std::string& content, mode_t mode = 0600) {
    const fs::path path = directory_ / name;
    std::ofstream(path) << content;
    ::chmod(path.c_str(), mode);
    return path;
  }

  // Runs orvaned with `options` on the configuration; its exit status and output.
  std::pair<int, std::string> run(std::vector<std::string> options) {
    // The configuration is always directory_/orvaned.toml, so each test writes its configuration
    // under that name.
    std::vector<std::string> argv{ORVANED, "--config", (directory_ / "orvaned.toml").string(),
                                  "--state-dir", directory_.string()};
    argv.insert(argv.end(), options.begin(), options.end());
    // Numbering the output files (run1.out, run2.out) keeps a second run in the same test from
    // reading the first run's output.
    const fs::path output = directory_ / ("run" + std::to_string(++runs_) + ".out");
    Process process(argv, output);
    const auto status = process.wait();
    // When wait yields no status, -1 takes its place; no test expects that value.
    return {status.value_or(-1), textOf(output)};
  }

  fs::path directory_;
  unsigned runs_ = 0;
};

TEST_F(ConfigVerdict, ABadFileIsNotValidOnItsFirstLineAndTheDaemonRefusesItAlike) {
  const auto password = write("mqtt-password", "s3cret\n", 0644);
  const auto token = write("web-token", "short\n");
  write("orvaned.toml",
        "[mqtt]\nhost = \"127.0.0.1\"\nuser = \"u\"\npassword_file = \"" + password.string() +
            "\"\n\n[boards]\n40 = \"x\"\n7 = \"\"\n\n[web]\ntoken_file = \"" + token.string() +
            "\"\n",
        0644);

  const auto [checkStatus, checkOutput] = run({"--check-config"});
  EXPECT_EQ(checkStatus, 1);
  const auto lines = linesOf(checkOutput);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), (directory_ / "orvaned.toml").string() + ": not valid") << checkOutput;
  // After the verdict line, each problem comes on a line of its own indented by two spaces.
  const std::vector<std::string> problems(lines.begin() + 1, lines.end());
  const std::vector<std::string> expected{
      "line 7: [boards] \"40\" is not a board: boards are 1 to 32",
      "line 4: [mqtt] password_file " + password.string() +
          ": others may read it (mode 0644): refused; chmod o-rwx it",
      "line 11: [web] token_file " + token.string() + ": the token is shorter than 20 characters",
  };
  ASSERT_EQ(problems.size(), expected.size()) << checkOutput;
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(problems[i], "  " + expected[i]);
  // The password file's content must not appear anywhere in the output.
  EXPECT_EQ(checkOutput.find("s3cret"), std::string::npos) << "the secret leaked: " << checkOutput;

  const auto [startStatus, log] = run({});
  // Started without --check-config, the daemon exits with 78 rather than the 1 of the check.
  EXPECT_EQ(startStatus, 78);
  // In the daemon's log, each problem is prefixed with the configuration path and ": " instead of
  // being indented.
  for (const auto& problem : expected)
    EXPECT_NE(log.find((directory_ / "orvaned.toml").string() + ": " + problem), std::string::npos)
        << "missing: " << problem << "\nin:\n"
        << log;
}

// What the daemon would do with each output, and who gets into the page.
TEST_F(ConfigVerdict, AGoodFileSaysWhatEachOutputIsAndWhetherThePageAsksForALogin) {
  // Board 7 uses the short form, only a name; boards 1 and 32 use tables with per-output settings.
  // Outputs not named in the file default to switches.
  const std::string config = R"([boards]
7 = "Éclairage cour"
[boards.1]
name = "Portail"
s1 = { name = "Ouvrir", pulse = "1.5s" }
[boards.32]
name = "Pompe"
s1 = { name = "Pompe", max_on = "30min" }
s2 = { name = "Lampe", kind = "light" }
[web]
password_file = ")" + (directory_ / "web-password").string() +
                             "\"\n";
  write("orvaned.toml", config, 0644);
  const auto hash = directory_ / "web-password";
  // sh receives ORVANED as $0 and the configuration as $1, so both paths stay quoted; the password
  // reaches the daemon on its standard input.
  Process setPassword(
      {"/bin/sh", "-c", "echo 'correct horse' | \"$0\" --config \"$1\" --set-web-password", ORVANED,
       (directory_ / "orvaned.toml").string()},
      directory_ / "set-password.out");
  ASSERT_EQ(setPassword.wait(), 0) << textOf(directory_ / "set-password.out");

  auto [status, output] = run({"--check-config"});
  EXPECT_EQ(status, 0) << output;
  const auto lines = linesOf(output);
  // The "1.5s" pulse is shown as 1500ms. Boards are listed 01, 07, 32 although the file names
  // board 7 first.
  const std::vector<std::string> expected{
      "    board 01: S1 Ouvrir (switch, pulse 1500ms), S2 (switch), S3 (switch), S4 (switch)",
      "    board 07: S1 (switch), S2 (switch), S3 (switch), S4 (switch)",
      "    board 32: S1 Pompe (switch, off after 30min at most), S2 Lampe (light), S3 (switch), "
      "S4 (switch)",
      "  web page:    127.0.0.1:8370, asks for a login (password hash in " + hash.string() + ")",
  };
  // Each line is looked for anywhere in the output, so neither its position nor the order between
  // lines is checked.
  for (const auto& line : expected)
    EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end())
        << "missing: " << line << "\nin:\n"
        << output;

  // Without a [web] section the page keeps the same address but asks for no login.
  write("orvaned.toml", "[boards]\n7 = \"\"\n", 0644);
  std::tie(status, output) = run({"--check-config"});
  EXPECT_NE(output.find("  web page:    127.0.0.1:8370, no login"), std::string::npos) << output;
}

// The exit status the manual gives it: a configuration that lacks something.
TEST_F(ConfigVerdict, SettingAPasswordWithoutAPasswordFileIsABadConfiguration) {
  write("orvaned.toml", "[boards]\n7 = \"\"\n", 0644);
  const auto [status, output] = run({"--set-web-password"});
  EXPECT_EQ(status, 78);
  EXPECT_NE(output.find("set password_file in the [web] section first"), std::string::npos)
      << output;
}

// Run by hand, the daemon makes its state directory as the user it runs as.
TEST_F(ConfigVerdict, AMissingStateDirectoryIsExplainedWithHowToRunTheDaemonByHand) {
  write("orvaned.toml", "[boards]\n7 = \"\"\n", 0644);
  // This state directory does not exist; the check still passes and prints the commands for making
  // it.
  const auto missing = directory_ / "state";
  Process check({ORVANED, "--check-config", "--config", (directory_ / "orvaned.toml").string(),
                 "--state-dir", missing.string()},
                directory_ / "check.out");
  EXPECT_EQ(check.wait(), 0);
  const auto output = textOf(directory_ / "check.out");
  EXPECT_NE(output.find("install -d -o orvane -g orvane -m 750 " + missing.string()),
            std::string::npos)
      << output;
  EXPECT_NE(
      output.find("runuser -u orvane -- orvaned --config " +
                  (directory_ / "orvaned.toml").string() + " --state-dir " + missing.string()),
      std::string::npos)
      << output;
  // With --state-dir given, the hint about giving --state-dir must not appear.
  EXPECT_EQ(output.find("by hand give --state-dir"), std::string::npos) << output;
}

// Run as root, what the daemon makes in the service's state directory would
// belong to root: it says so, and how to run it as the service's user
// instead. A folder given by hand (--state-dir) is the operator's own.
TEST_F(ConfigVerdict, TheDaemonRunAsRootWarnsThatTheServicesFilesWillBelongToRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  write("orvaned.toml", "[boards]\n7 = \"\"\n[web]\nenabled = false\n", 0644);
  // A state directory that cannot be made ends the start right after the warning.
  write("file", "");
  const auto stateDir = directory_ / "file" / "state";
  const auto config = (directory_ / "orvaned.toml").string();
  // The state directory comes from STATE_DIRECTORY in the environment, as a service unit would set
  // it, and no --state-dir is given.
  Process asTheUnit(
      {"/usr/bin/env", "STATE_DIRECTORY=" + stateDir.string(), ORVANED, "--config", config},
      directory_ / "unit.out");
  EXPECT_EQ(asTheUnit.wait(), 1);
  const auto log = textOf(directory_ / "unit.out");
  EXPECT_NE(log.find("warning orvaned: running as root: the state directory " + stateDir.string()),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("runuser -u orvane -- orvaned"), std::string::npos) << log;

  // Here the same unmakeable directory comes from --state-dir: the start fails alike, but without
  // the root warning.
  Process byHand({ORVANED, "--config", config, "--state-dir", stateDir.string()},
                 directory_ / "by-hand.out");
  EXPECT_EQ(byHand.wait(), 1);
  EXPECT_EQ(textOf(directory_ / "by-hand.out").find("running as root"), std::string::npos)
      << textOf(directory_ / "by-hand.out");
}

TEST_F(ConfigVerdict, AGoodFileIsValidOnItsFirstLine) {
  // With the page disabled, no password file is needed; the non-ASCII board name is part of a
  // valid file.
  write("orvaned.toml", "[boards]\n7 = \"Éclairage cour\"\n\n[web]\nenabled = false\n", 0644);
  const auto [status, output] = run({"--check-config"});
  EXPECT_EQ(status, 0);
  EXPECT_EQ(linesOf(output).front(), (directory_ / "orvaned.toml").string() + ": valid") << output;
}

}  // namespace
}  // namespace orvane::daemon::integration
