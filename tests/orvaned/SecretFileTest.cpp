// Every secret file the configuration names passes the one rule, with one
// message: refused when others may read it, never showing its content.
#include "Config.h"
#include "SecretFile.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace orvane::daemon {
namespace {

namespace fs = std::filesystem;

// The test fails if an error message contains this text.
constexpr const char* Secret = "s3cret-long-enough-for-a-token";
// What --set-web-password writes, in form; the rule does not check the hash itself.
constexpr const char* Hash = "$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHQ$aGFzaGhhc2hoYXNoaGFzaA";

// Each test gets a fresh mkdtemp folder, removed whole in TearDown.
class SecretFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/orvaned-secrets-XXXXXX";
    folder_ = ::mkdtemp(pattern);
  }
  void TearDown() override { fs::remove_all(folder_); }

  fs::path write(const fs::path& name, const std::string& content, mode_t mode) {
    const fs::path path = folder_ / name;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << content;
    ::chmod(path.c_str(), mode);
    return path;
  }

  // A configuration naming `path` under `setting` ("[mqtt] password_file"),
  // with what that setting needs beside it.
  ConfigResult load(const std::string& setting, const fs::path& path) {
    const std::string quoted = quote(path);
    // A certificate at 0644 sits beside each key setting. Since the 0600 runs must load, a
    // world-readable certificate is accepted.
    const std::string certificate = quote(write("cert.pem", "certificate", 0644));
    std::string text;
    if (setting == "[mqtt] password_file")
      text = "[mqtt]\nuser = \"u\"\npassword_file = " + quoted + "\n";
    else if (setting == "[mqtt] key")
      text = "[mqtt]\ncertificate = " + certificate + "\nkey = " + quoted + "\n";
    else if (setting == "[web] password_file")
      text = "[web]\npassword_file = " + quoted + "\n";
    else if (setting == "[web] token_file")
      text = "[web]\ntoken_file = " + quoted + "\n";
    else if (setting == "[web] tls_key")
      text = "[web]\ntls_certificate = " + certificate + "\ntls_key = " + quoted + "\n";
    // With board 7 present, the checks below show the configuration loads once the secret is
    // owner-only, so any refusal comes from the secret file.
    text += "[boards]\n7 = \"\"\n";
    const fs::path config = write("orvaned.toml", text, 0644);
    return loadConfig(config, "host");
  }

  // Wraps the path in double quotes as a TOML string. mkdtemp paths hold no quote or backslash.
  static std::string quote(const fs::path& path) {
    return std::string(1, '"').append(path.string()).append(1, '"');
  }

  fs::path folder_;
};

struct Kind {
  const char* setting;
  const char* content;
};
const Kind Kinds[] = {
    {"[mqtt] password_file", Secret}, {"[mqtt] key", Secret},    {"[web] password_file", Hash},
    {"[web] token_file", Secret},     {"[web] tls_key", Secret},
};

TEST_F(SecretFiles, EachIsRefusedWhenOthersMayReadItWithTheSameMessage) {
  for (const auto& kind : Kinds) {
    SCOPED_TRACE(kind.setting);
    // The same "secret" file is rewritten for each kind, and the chmod in write resets it to 0644.
    const auto path = write("secret", kind.content, 0644);
    const auto result = load(kind.setting, path);
    EXPECT_FALSE(result.config);
    ASSERT_EQ(result.errors.size(), 1u);
    const std::string& error = result.errors.front();
    // The message names the setting, the path and the octal mode, and tells how to repair it.
    EXPECT_NE(error.find(std::string(kind.setting) + " " + path.string() +
                         ": others may read it (mode 0644): refused; chmod o-rwx it"),
              std::string::npos)
        << error;
    // The error begins with "line ", at offset 0.
    EXPECT_EQ(error.rfind("line ", 0), 0u) << error;
    EXPECT_EQ(error.find(kind.content), std::string::npos) << "the secret leaked into: " << error;

    ::chmod(path.c_str(), 0600);
    // The same configuration with only the mode changed to 0600 is accepted.
    const auto accepted = load(kind.setting, path);
    EXPECT_TRUE(accepted.config) << (accepted.errors.empty() ? "" : accepted.errors.front());
  }
}

// Debian's ssl-cert group and certbot's live/ links are how keys are kept.
TEST_F(SecretFiles, AGroupReadableKeyBehindACertbotLinkIsAccepted) {
  // The key is 0640, readable by its group. The link is relative, as certbot's live/ links are.
  const auto key = write("archive/example.org/privkey1.pem", Secret, 0640);
  fs::create_directories(folder_ / "live/example.org");
  fs::create_symlink("../../archive/example.org/privkey1.pem",
                     folder_ / "live/example.org/privkey.pem");
  for (const char* setting : {"[web] tls_key", "[mqtt] key"}) {
    const auto result = load(setting, folder_ / "live/example.org/privkey.pem");
    EXPECT_TRUE(result.config) << setting << ": " << result.errors.front();
  }
  ::chmod(key.c_str(), 0644);
  // The mode is judged on the link's target: once others may read the target, the key is refused.
  EXPECT_FALSE(load("[web] tls_key", folder_ / "live/example.org/privkey.pem").config);
}

// The daemon writes the password hash itself, owner-only; a link could point
// that write, and the read, elsewhere.
TEST_F(SecretFiles, ThePasswordHashStaysOwnerOnlyAndIsNeverFollowed) {
  const auto hash = write("web-password", Hash, 0640);
  const auto groupReadable = load("[web] password_file", hash);
  // A hash readable by its group is refused, although a key with the same mode passes above.
  ASSERT_FALSE(groupReadable.config);
  EXPECT_NE(groupReadable.errors.front().find("its group may read it (mode 0640)"),
            std::string::npos)
      << groupReadable.errors.front();

  ::chmod(hash.c_str(), 0600);
  // The target is already 0600, so only the link itself can cause the refusal.
  fs::create_symlink(hash, folder_ / "linked-password");
  const auto linked = load("[web] password_file", folder_ / "linked-password");
  ASSERT_FALSE(linked.config);
  EXPECT_NE(linked.errors.front().find("a symlink"), std::string::npos) << linked.errors.front();
}

TEST_F(SecretFiles, WhatIsNotASecretFileIsSaidSo) {
  struct Case {
    fs::path path;
    const char* says;
  };
  // A missing file reports the system's own text, and both an empty file and one holding a lone
  // newline count as empty. The size limit shows as 65536 bytes, and a folder is not a regular
  // file.
  const Case cases[] = {
      {folder_ / "absent", "No such file or directory"},
      {write("empty", "", 0600), ": empty"},
      {write("blank-line", "\n", 0600), ": empty"},
      {write("huge", std::string(MaxSecretFileSize + 1, 'x'), 0600), "larger than 65536 bytes"},
      {folder_, "not a regular file"},
  };
  for (const auto& [path, says] : cases) {
    const auto read = readSecretFile(path, "[mqtt] password_file");
    ASSERT_FALSE(read) << path;
    EXPECT_NE(read.error().message().find(says), std::string::npos) << read.error().message();
    // Every message begins with the setting and then the path.
    EXPECT_EQ(read.error().message().rfind("[mqtt] password_file " + path.string(), 0), 0u)
        << read.error().message();
  }
}

TEST_F(SecretFiles, TheContentComesBackWholeAndItsFirstLineIsTheSecret) {
  // Mode 0400 is accepted. The content comes back unchanged, CRLF included, and firstLine stops
  // before the "\r\n".
  const auto path = write("password", "s3cret\r\nnot part of it\n", 0400);
  const auto read = readSecretFile(path, "[mqtt] password_file");
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, "s3cret\r\nnot part of it\n");
  EXPECT_EQ(firstLine(*read), "s3cret");
}

// The parts that are off open none of their files.
TEST_F(SecretFiles, AnOpenSecretOfAPageThatIsOffIsNotLookedAt) {
  const auto path = write("token", Secret, 0644);
  const fs::path config = write("orvaned.toml",
                                std::string("[web]\nenabled = false\ntoken_file = ")
                                    .append(quote(path))
                                    .append("\n[boards]\n7 = \"\"\n"),
                                0644);
  // The token file is 0644, yet the configuration loads because [web] is disabled.
  EXPECT_TRUE(loadConfig(config, "host").config);
}

}  // namespace
}  // namespace orvane::daemon
