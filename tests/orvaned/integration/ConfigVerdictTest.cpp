// One verdict on a configuration: --check-config says it on its first line
// and lists every problem; the daemon refuses the same file with the same
// messages.
#include "Harness.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace orvane::daemon::integration {
namespace {

namespace fs = std::filesystem;

std::string contentOf(const fs::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class ConfigVerdict : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/orvaned-verdict-XXXXXX";
    directory_ = ::mkdtemp(pattern);
  }
  void TearDown() override { fs::remove_all(directory_); }

  fs::path write(const std::string& name, const std::string& content, mode_t mode = 0600) {
    const fs::path path = directory_ / name;
    std::ofstream(path) << content;
    ::chmod(path.c_str(), mode);
    return path;
  }

  // Runs orvaned with `options` on the configuration; its exit status and output.
  std::pair<int, std::string> run(std::vector<std::string> options) {
    std::vector<std::string> argv{ORVANED, "--config", (directory_ / "orvaned.toml").string(),
                                  "--state-dir", directory_.string()};
    argv.insert(argv.end(), options.begin(), options.end());
    const fs::path output = directory_ / ("run" + std::to_string(++runs_) + ".out");
    Process process(argv, output);
    const auto status = process.wait();
    return {status.value_or(-1), contentOf(output)};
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
  const std::vector<std::string> problems(lines.begin() + 1, lines.end());
  const std::vector<std::string> expected{
      "line 7: [boards] \"40\" is not a board: boards are 1 to 32",
      "line 4: [mqtt] password_file " + password.string() +
          ": others may read it (mode 0644): refused; chmod o-rwx it",
      "line 11: [web] token_file " + token.string() + ": the token is shorter than 20 characters",
  };
  ASSERT_EQ(problems.size(), expected.size()) << checkOutput;
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(problems[i], "  " + expected[i]);
  EXPECT_EQ(checkOutput.find("s3cret"), std::string::npos) << "the secret leaked: " << checkOutput;

  const auto [startStatus, log] = run({});
  EXPECT_EQ(startStatus, 78);
  for (const auto& problem : expected)
    EXPECT_NE(log.find((directory_ / "orvaned.toml").string() + ": " + problem), std::string::npos)
        << "missing: " << problem << "\nin:\n"
        << log;
}

TEST_F(ConfigVerdict, AGoodFileIsValidOnItsFirstLine) {
  write("orvaned.toml", "[boards]\n7 = \"Éclairage cour\"\n\n[web]\nenabled = false\n", 0644);
  const auto [status, output] = run({"--check-config"});
  EXPECT_EQ(status, 0);
  EXPECT_EQ(linesOf(output).front(), (directory_ / "orvaned.toml").string() + ": valid") << output;
}

}  // namespace
}  // namespace orvane::daemon::integration
