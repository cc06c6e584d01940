// The page's secrets, sessions and the slow-down of password guessing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "web/Secrets.h"
#include "web/Sessions.h"

namespace orvane::daemon::web {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The generation passed when opening and checking sessions. ANewPasswordEndsOlderSessions compares
// it with generation 2.
const PasswordGeneration Current{1};

// Each test gets its own folder under the system temp directory, and the folder is removed after
// the test.
class SecretFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The secret functions are used only after startSodium reports success.
    ASSERT_TRUE(startSodium());
    // The process id in the name keeps test programs running at once from sharing a folder.
    folder_ = fs::temp_directory_path() / ("orvane-web-auth-" + std::to_string(::getpid()));
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  // Writes first and sets the mode after, so a test can give a file permission bits that the
  // checks then see.
  std::string write(const std::string& name, const std::string& content, mode_t mode) {
    const auto path = (folder_ / name).string();
    std::ofstream(path) << content;
    ::chmod(path.c_str(), mode);
    return path;
  }

  fs::path folder_;
};

TEST_F(SecretFiles, MissingOrShortOrNotAHash) {
  EXPECT_FALSE(checkPasswordHashFile((folder_ / "absent").string()));
  // A plain password in place of a hash is refused, and the message points to --set-web-password.
  const auto notAHash = checkPasswordHashFile(write("hash", "hunter22", 0600));
  ASSERT_FALSE(notAHash);
  EXPECT_NE(notAHash.error().message().find("--set-web-password"), std::string::npos);
  const auto shortToken = readTokenFile(write("short", "abc", 0600));
  ASSERT_FALSE(shortToken);
  EXPECT_NE(shortToken.error().message().find("shorter"), std::string::npos);
  // 32 characters and a newline are accepted, and the newline is not part of the token.
  const auto token = readTokenFile(write("token", std::string(32, 'k') + "\n", 0600));
  ASSERT_TRUE(token) << token.error().message();
  EXPECT_EQ(*token, std::string(32, 'k'));
}

TEST_F(SecretFiles, PasswordRoundTripThroughItsFile) {
  const auto path = (folder_ / "web-password").string();
  const auto hash = hashPassword("correct horse");
  // The hash is expected in the encoded argon2id form.
  ASSERT_TRUE(hash.starts_with("$argon2id$")) << hash;
  ASSERT_TRUE(writePasswordFile(path, hash));

  struct stat status {};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  // Only the permission bits are compared, and the file must come out 0600.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  EXPECT_TRUE(checkPasswordHashFile(path));

  PasswordChecker checker(path);
  EXPECT_EQ(checker.check("correct horse"), PasswordVerdict::Match);
  EXPECT_EQ(checker.check("correct horsE"), PasswordVerdict::Mismatch);
  EXPECT_EQ(checker.check(""), PasswordVerdict::Mismatch);

  // A new password replaces the old one at once, without a restart.
  ASSERT_TRUE(writePasswordFile(path, hashPassword("battery staple")));
  // The checker built before the rewrite sees the new hash, so it reads the file again on later
  // checks.
  EXPECT_EQ(checker.check("correct horse"), PasswordVerdict::Mismatch);
  EXPECT_EQ(checker.check("battery staple"), PasswordVerdict::Match);
  // The only entry left is the password file, so the write leaves no temporary file beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), 1)
      << "a temporary file was left behind";

  ::chmod(path.c_str(), 0644);
  // With the file readable by group and others, the check answers Unreadable rather than Mismatch.
  EXPECT_EQ(checker.check("battery staple"), PasswordVerdict::Unreadable);
}

TEST(BearerTokenTest, MatchesOnlyTheWholeToken) {
  ASSERT_TRUE(startSodium());
  const BearerToken token("s3cret-token-for-scripts");
  EXPECT_TRUE(token.matches("s3cret-token-for-scripts"));
  for (const char* other :
       {"", "s3cret-token-for-script", "s3cret-token-for-scripts ", "S3cret-token-for-scripts"})
    EXPECT_FALSE(token.matches(other)) << other;
}

TEST(SessionTableTest, IdsAreRandomLongAndExpire) {
  ASSERT_TRUE(startSodium());
  // Sessions last one hour and the table holds four.
  SessionTable sessions(1h, 4);
  const auto start = Clock::now();
  const auto id = sessions.open(Current, start);
  EXPECT_EQ(id.size(), 64u);  // 256 bits in hex
  EXPECT_NE(id, sessions.open(Current, start));
  // The id is still valid at 59 minutes and has expired by 61.
  EXPECT_TRUE(sessions.isValid(id, Current, start + 59min));
  EXPECT_FALSE(sessions.isValid(id, Current, start + 61min));
  // This check uses the start time again, after the 61-minute check failed, so expiry sticks even
  // when the clock given goes back.
  EXPECT_FALSE(sessions.isValid(id, Current, start)) << "an expired session came back";
  EXPECT_FALSE(sessions.isValid("", Current, start));
  EXPECT_FALSE(sessions.isValid(std::string(64, '0'), Current, start));
}

TEST(SessionTableTest, LogoutAndCapacity) {
  ASSERT_TRUE(startSodium());
  // The table holds only two sessions.
  SessionTable sessions(1h, 2);
  const auto start = Clock::now();
  const auto first = sessions.open(Current, start);
  const auto second = sessions.open(Current, start + 1s);
  sessions.close(second);
  EXPECT_FALSE(sessions.isValid(second, Current, start + 2s));
  const auto third = sessions.open(Current, start + 2s);
  const auto fourth = sessions.open(Current, start + 3s);  // the table is full: the oldest goes
  // After second is closed, first and third fill both places. Opening fourth evicts first, the
  // oldest, while third and fourth stay valid.
  EXPECT_FALSE(sessions.isValid(first, Current, start + 4s));
  EXPECT_TRUE(sessions.isValid(third, Current, start + 4s));
  EXPECT_TRUE(sessions.isValid(fourth, Current, start + 4s));
}

// A new password ends every session opened with the one before it.
TEST(SessionTableTest, ANewPasswordEndsOlderSessions) {
  ASSERT_TRUE(startSodium());
  SessionTable sessions(1h, 4);
  const auto start = Clock::now();
  const PasswordGeneration next{2};
  const auto before = sessions.open(Current, start);
  const auto after = sessions.open(next, start + 1s);
  EXPECT_TRUE(sessions.isValid(after, next, start + 2s));
  // Checking a session against a newer generation ends it for good: the check with Current that
  // follows also fails.
  EXPECT_FALSE(sessions.isValid(before, next, start + 2s)) << "a session outlived its password";
  EXPECT_FALSE(sessions.isValid(before, Current, start + 2s))
      << "the password put back revived a session it had ended";
}

TEST(LoginThrottleTest, EachFailureDoublesTheWaitUpToTheLongest) {
  // The wait doubles with each failure and is capped at 8 s.
  LoginThrottle throttle(8s);
  const auto start = Clock::now();
  const std::string client = "192.0.2.7";
  EXPECT_FALSE(throttle.waitFor(client, start));
  std::vector<Clock::duration> waits;
  for (int failure = 0; failure < 5; ++failure) {
    // After n failures at the same moment the wait is 2^(n-1) s, capped: 1, 2, 4, 8, 8.
    throttle.failed(client, start);
    waits.push_back(*throttle.waitFor(client, start));
  }
  EXPECT_EQ(waits, (std::vector<Clock::duration>{1s, 2s, 4s, 8s, 8s}));
  EXPECT_FALSE(throttle.waitFor("192.0.2.8", start)) << "another client pays for this one";
  // By start + 8 s the last 8 s wait has passed, so no wait is left.
  EXPECT_FALSE(throttle.waitFor(client, start + 8s));
  throttle.succeeded(client);
  // After succeeded, the next failure starts again at 1 s.
  throttle.failed(client, start + 9s);
  EXPECT_EQ(*throttle.waitFor(client, start + 9s), 1s) << "a success did not clear the count";
}

// The wait is decided before a check and recorded after it: in between, the
// same address must not start another.
TEST(LoginThrottleTest, OneCheckAtATimePerAddress) {
  LoginThrottle throttle(8s);
  const auto start = Clock::now();
  const std::string client = "192.0.2.7";
  // No wait means the check may begin, and the address is then marked as checking. While that mark
  // stands, a second tryBegin gets 1 s.
  EXPECT_FALSE(throttle.tryBegin(client, start));
  EXPECT_EQ(throttle.tryBegin(client, start), 1s) << "a second check began beside the first";
  EXPECT_FALSE(throttle.tryBegin("192.0.2.8", start)) << "another client pays for this one";
  throttle.failed(client, start);
  // failed ends the check and records one failure, a 1 s wait from start, so 500 ms remain at
  // start + 500 ms.
  EXPECT_EQ(throttle.tryBegin(client, start + 500ms), 500ms);
  EXPECT_FALSE(throttle.tryBegin(client, start + 1s));
  throttle.abandoned(client);
  // abandoned drops the mark without recording a failure, so a new check can begin at once.
  EXPECT_FALSE(throttle.tryBegin(client, start + 1s)) << "an abandoned check kept its place";
  throttle.succeeded(client);
  EXPECT_FALSE(throttle.waitFor(client, start + 1s));
}

// ~1,000 other addresses failing once each must not wash out the slow-down
// of the first: a full table keeps it, and the newcomers share one record.
TEST(LoginThrottleTest, AFullTableForgetsNoAddressItSlowsDown) {
  // A small table with a one-minute cap. The last two arguments set the shared rate and burst, as
  // in the test below, and at 1000 they do not limit here.
  LoginThrottle throttle(1min, 3, 1000.0, 1000.0);
  const auto start = Clock::now();
  const std::string guesser = "198.51.100.1";
  // Three failures give waits of 1, 2 and 4 s, so at start + 2 s there are 2 s left.
  for (int failure = 0; failure < 3; ++failure) throttle.failed(guesser, start);
  for (int n = 0; n < 1030; ++n)
    throttle.failed("203.0.113." + std::to_string(n), start + std::chrono::milliseconds(n));
  const auto later = start + 2s;
  ASSERT_TRUE(throttle.waitFor(guesser, later)) << "the full table forgot a slowed address";
  EXPECT_EQ(*throttle.waitFor(guesser, later), 2s);
  EXPECT_TRUE(throttle.tryBegin(guesser, later)) << "a slowed address got a check";

  // Newcomers to the full table wait as one address.
  const auto crowded = start + 1h;  // everyone has waited; the table is still full
  // An hour on, every earlier wait has run out. These three addresses take the table's places, and
  // the 198.18 addresses that follow share one record.
  for (int n = 0; n < 3; ++n) throttle.failed("192.0.2." + std::to_string(n), crowded);
  EXPECT_FALSE(throttle.tryBegin("198.18.0.1", crowded + 1s));
  EXPECT_EQ(throttle.tryBegin("198.18.0.2", crowded + 1s), 1s)
      << "two newcomers checked beside each other";
  throttle.failed("198.18.0.1", crowded + 1s);
  EXPECT_EQ(throttle.waitFor("198.18.0.3", crowded + 1s), 1s)
      << "a newcomer's failure did not slow the other newcomers";
}

// Spreading the guesses over many addresses buys no more checks than the
// rate allows to all of them together.
TEST(LoginThrottleTest, ChecksFromAllAddressesStayUnderARate) {
  // At two checks a second with a burst of three, three checks can begin at once from any
  // addresses.
  LoginThrottle throttle(1min, 1024, 2.0, 3.0);
  const auto start = Clock::now();
  const auto address = [](int n) { return "203.0.113." + std::to_string(n); };
  for (int n = 0; n < 3; ++n) {
    ASSERT_FALSE(throttle.tryBegin(address(n), start)) << n;
    throttle.failed(address(n), start);
  }
  // The burst is spent, so a fourth address waits 500 ms for the next check at 2 per second.
  EXPECT_EQ(throttle.tryBegin(address(3), start), 500ms) << "more than the burst at once";
  EXPECT_FALSE(throttle.tryBegin(address(3), start + 500ms));
  // address(3) took the one check that freed up at 500 ms, so address(4) must wait.
  EXPECT_TRUE(throttle.tryBegin(address(4), start + 500ms));
  int checks = 0;
  // Every 100 ms for 10 s, 45 new addresses each try once. The rate lets only 20 of them begin.
  for (int tenth = 1; tenth <= 100; ++tenth) {
    const auto now = start + 500ms + std::chrono::milliseconds(100 * tenth);
    for (int n = 5; n < 50; ++n)
      if (!throttle.tryBegin(address(100 * tenth + n), now)) {
        ++checks;
        throttle.failed(address(100 * tenth + n), now);
      }
  }
  EXPECT_EQ(checks, 20) << "45 addresses for 10 s at 2 checks a second";
}

}  // namespace
}  // namespace orvane::daemon::web
