/*
 * Checks that parseConfig turns the text of an orvaned TOML file into a Config, or into a list of
 * error messages with no config. When parsing succeeds, defaults fill whatever the file leaves
 * out: broker host and port, TLS, node, startup policy and discovery settings. When it fails, each
 * message carries its line, the messages follow the order of the file, and any value, key or line
 * repeated in a message is escaped and cut. The tests also cover the duration helpers, how the
 * node is derived from a host name, and how parseConfigFile refuses paths that are not a regular
 * file of sensible size.
 */
#include "Config.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

namespace orvane::daemon {
namespace {

// As users are told to write it.
constexpr const char* MinimalFile = R"([mqtt]
host = "127.0.0.1"
port = 1883
node = "garage"

[boards]
1 = "Portail"
7 = "Éclairage cour"
32 = "Pompe"
)";

TEST(Config, TheMinimalFileWorksAsWritten) {
  // The second argument names the file and the third is the host name that the node falls back to;
  // the result holds an optional config and a vector of error strings.
  const auto result = parseConfig(MinimalFile, "orvaned.toml", "host");
  // Streams the first error, if there is one, so a failing run shows why the file was refused.
  ASSERT_TRUE(result.config) << (result.errors.empty() ? "" : result.errors.front());
  const Config& config = *result.config;
  EXPECT_EQ(config.broker.host, "127.0.0.1");
  EXPECT_EQ(config.broker.port, 1883u);
  // No TLS file is given here, so tls stays off and the port keeps the 1883 written in the file.
  EXPECT_FALSE(config.broker.tls);
  EXPECT_EQ(config.node, "garage");
  ASSERT_EQ(config.boards.size(), 3u);
  EXPECT_EQ(config.boards[0].board, 1u);
  EXPECT_EQ(config.boards[0].name, "Portail");
  EXPECT_EQ(config.boards[1].board, 7u);
  EXPECT_EQ(config.boards[1].name, "Éclairage cour");
  EXPECT_EQ(config.boards[2].board, 32u);
  // The file has no [transmitter] or [homeassistant] section, so these are the defaults: Restore
  // at startup, discovery on, prefix "homeassistant".
  EXPECT_EQ(config.startup, StartupPolicy::Restore);
  EXPECT_TRUE(config.discovery);
  EXPECT_EQ(config.discoveryPrefix, "homeassistant");
}

// Outputs as people wire them: a gate's pulse, a pump's time limit, a lamp.
constexpr const char* WiredFile = R"([mqtt]
host = "127.0.0.1"
port = 1883
node = "garage"

[boards]
7 = "Éclairage cour"                 # a board with its name only, as before

[boards.1]
name = "Portail"
s1 = { name = "Ouvrir", pulse = "1s" }

[boards.32]
name = "Pompe"
s1 = { name = "Pompe", max_on = "30min" }
s2 = { name = "Lampe", kind = "light" }
)";

TEST(Config, OutputsTakeNamesKindsPulsesAndTimeLimits) {
  using namespace std::chrono_literals;
  // WiredFile mixes both forms: a flat "7 = name" entry, and [boards.N] tables whose outputs s1 to
  // s4 are inline tables.
  const auto result = parseConfig(WiredFile, "orvaned.toml", "host");
  ASSERT_TRUE(result.config) << (result.errors.empty() ? "" : result.errors.front());
  const auto& boards = result.config->boards;
  // The boards come out sorted by number rather than in file order: board 7 comes first in the
  // text but sits at index 1 here.
  ASSERT_EQ(boards.size(), 3u);

  EXPECT_EQ(boards[0].board, 1u);
  EXPECT_EQ(boards[0].name, "Portail");
  // outputName takes the output's number counted from 1, while the outputs array is indexed from
  // 0, so outputs[0] is s1.
  EXPECT_EQ(outputName(boards[0].outputs, 1), "Ouvrir");
  EXPECT_EQ(boards[0].outputs[0].pulse, 1000ms);
  EXPECT_FALSE(boards[0].outputs[0].maxOn);
  // An output the file does not name falls back to "S" followed by its number, here "S2".
  EXPECT_EQ(outputName(boards[0].outputs, 2), "S2");

  EXPECT_EQ(boards[1].board, 7u);
  EXPECT_EQ(boards[1].name, "Éclairage cour");
  // A board given only a name still has OutputCount outputs, each named by its number, each a
  // Switch, and none with an off timer.
  for (unsigned output = 1; output <= OutputCount; ++output) {
    EXPECT_EQ(outputName(boards[1].outputs, output),
              std::string("S").append(std::to_string(output)));
    EXPECT_EQ(boards[1].outputs[output - 1].kind, OutputKind::Switch);
    EXPECT_FALSE(boards[1].outputs[output - 1].offAfter());
  }

  EXPECT_EQ(boards[2].board, 32u);
  EXPECT_EQ(boards[2].name, "Pompe");
  // "30min" is stored as a chrono duration and compares equal to 30min, which is 1,800,000 ms.
  EXPECT_EQ(boards[2].outputs[0].maxOn, 30min);
  // With max_on as its only timing key, offAfter yields that limit.
  EXPECT_EQ(boards[2].outputs[0].offAfter(), 30min);
  EXPECT_EQ(boards[2].outputs[1].kind, OutputKind::Light);
  EXPECT_EQ(outputName(boards[2].outputs, 2), "Lampe");
  EXPECT_EQ(outputName(boards[2].outputs, 4), "S4");
}

TEST(Config, DurationsAreANumberAndAUnit) {
  using namespace std::chrono_literals;
  struct Case {
    const char* text;
    std::optional<std::chrono::milliseconds> duration;
  };
  // Accepted forms are digits, an optional fraction with digits on both sides of the point, then
  // exactly one of ms, s, min or h. The unit is case-sensitive, and there is no sign, exponent or
  // space. "1.5s" gives 1500 ms, while "1.5ms" is refused because it is not a whole number of
  // milliseconds, and "1m" is not read as minutes.
  const Case cases[] = {
      {"500ms", 500ms}, {"1.5s", 1500ms}, {"30min", 30min}, {"2h", 2h},     {"0.1s", 100ms},
      {"1s", 1s},       {"168h", 168h},   {"", {}},         {"5", {}},      {"s", {}},
      {"1 s", {}},      {"1.s", {}},      {".5s", {}},      {"1.2.3s", {}}, {"1m", {}},
      {"1sec", {}},     {"-1s", {}},      {"1.5ms", {}},    {"1e3ms", {}},  {"10S", {}},
  };
  // The case's text goes into the failure message, so a mismatch shows which input caused it.
  for (const auto& c : cases) EXPECT_EQ(parseDuration(c.text), c.duration) << c.text;
  // As these three cases show, durationText writes a value in the largest unit that divides it
  // evenly: 3,600,000 ms is "1h", but 90 s is not a whole number of minutes and stays "90s".
  EXPECT_EQ(durationText(3'600'000ms), "1h");
  EXPECT_EQ(durationText(90s), "90s");
  EXPECT_EQ(durationText(100ms), "100ms");
}

TEST(Config, DefaultsToALocalBrokerAndTheHostName) {
  // An empty board name is accepted. With no [mqtt] section, the broker is localhost:1883 and the
  // node is the host name up to its first dot.
  const auto result = parseConfig("[boards]\n3 = \"\"\n", "f", "atelier.example.org");
  ASSERT_TRUE(result.config);
  EXPECT_EQ(result.config->broker.host, "localhost");
  EXPECT_EQ(result.config->broker.port, 1883u);
  EXPECT_EQ(result.config->node, "atelier");
  EXPECT_EQ(nodeFromHostName("my.host"), "my");
  // Each byte outside the node's allowed characters becomes an underscore. "é" is two bytes in
  // UTF-8 and the space is one, which gives three underscores between "r" and "seau".
  EXPECT_EQ(nodeFromHostName("ré seau"), "r___seau") << "each byte of é";
}

TEST(Config, EveryKeyIsRead) {
  // Every section and key the parser knows appears once, so a key that is silently ignored shows
  // up as a wrong or default value below.
  const auto result = parseConfig(R"(
[mqtt]
host = "broker.lan"
user = "orvane"
password_file = "/etc/orvane/mqtt-password"
ca_file = "/etc/orvane/ca.pem"
certificate = "/etc/orvane/client.pem"
key = "/etc/orvane/client.key"
keepalive = 60
[boards]
2 = "Serre"
[homeassistant]
discovery = false
prefix = "ha"
[transmitter]
port = "1-4.2"
startup = "off"
[log]
level = "debug"
[web]
enabled = false
listen = "[::1]:8443"
password_file = "/etc/orvane/web-password"
token_file = "/etc/orvane/web-token"
tls_certificate = "/etc/orvane/web.pem"
tls_key = "/etc/orvane/web.key"
[local]
socket = "/run/orvaned-2/orvaned.sock"
)",
                                  "f", "h");
  ASSERT_TRUE(result.config) << result.errors.front();
  const Config& c = *result.config;
  // With certificate files given and no port written, TLS turns on and the default port moves from
  // 1883 to 8883.
  EXPECT_TRUE(c.broker.tls);
  EXPECT_EQ(c.broker.port, 8883u) << "TLS moves the default port";
  EXPECT_EQ(c.broker.user, "orvane");
  EXPECT_EQ(c.broker.passwordFile, "/etc/orvane/mqtt-password");
  EXPECT_EQ(c.broker.key, "/etc/orvane/client.key");
  EXPECT_EQ(c.broker.keepaliveSeconds, 60u);
  EXPECT_FALSE(c.discovery);
  EXPECT_EQ(c.discoveryPrefix, "ha");
  EXPECT_EQ(c.transmitterPort, "1-4.2");
  EXPECT_EQ(c.startup, StartupPolicy::Off);
  EXPECT_EQ(c.logLevel, LogLevel::Debug);
  EXPECT_FALSE(c.web.enabled);
  EXPECT_EQ(c.web.listen, "[::1]:8443");
  EXPECT_EQ(c.web.tokenFile, "/etc/orvane/web-token");
  EXPECT_EQ(c.web.tlsKey, "/etc/orvane/web.key");
  // Giving only a socket path leaves the local socket enabled.
  EXPECT_TRUE(c.local.enabled);
  EXPECT_EQ(c.local.socket, "/run/orvaned-2/orvaned.sock");
}

// A parameter for BadConfig: the text to parse and a substring that the first error must contain.
struct BadCase {
  const char* text;
  const char* error;  // a part of the first error
  // gtest finds PrintTo through argument-dependent lookup when it prints a parameter; newlines are
  // written as \n so each case prints on one line.
  friend void PrintTo(const BadCase& c, std::ostream* os) {
    *os << '"';
    for (const char* at = c.text; *at; ++at) *os << (*at == '\n' ? "\\n" : std::string(1, *at));
    *os << '"';
  }
};

class BadConfig : public ::testing::TestWithParam<BadCase> {};

// Only the first error is checked, so each case pins the message that comes first for its text.
TEST_P(BadConfig, IsExplained) {
  const auto result = parseConfig(GetParam().text, "f", "h");
  EXPECT_FALSE(result.config);
  ASSERT_FALSE(result.errors.empty());
  EXPECT_NE(result.errors.front().find(GetParam().error), std::string::npos)
      << result.errors.front();
}

// The cases cover unknown sections and keys, with a hint for near misses, and values out of range
// or of the wrong type. They also cover pairs that must be given together and duration limits. For
// a quote that closes a name early, or text left unquoted, the hint repeats the line written
// correctly, with escaped or single quotes.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadConfig,
    ::testing::Values(
        BadCase{"[boards]\n", "names no board"},
        BadCase{"[boards]\n33 = \"x\"\n", "line 2: [boards] \"33\" is not a board"},
        BadCase{"[boards]\n0 = \"x\"\n", "is not a board"},
        BadCase{"[boards]\nseven = \"x\"\n", "is not a board"},
        BadCase{"[boards]\n7 = 1\n", "[boards] 7 wants a name in double quotes"},
        BadCase{"[boards]\n7 = \"a\"\n07 = \"b\"\n", "named twice"},
        BadCase{"[mqtt]\nport = \"1883\"\n[boards]\n1 = \"\"\n", "port wants a whole number"},
        BadCase{"[mqtt]\nport = 70000\n[boards]\n1 = \"\"\n", "from 1 to 65535"},
        // A float is no whole number, nor converted to one: past an integer's
        // range the conversion is undefined (UBSan's float-cast-overflow).
        BadCase{"[mqtt]\nport = 8e83\n[boards]\n1 = \"\"\n", "port wants a whole number"},
        BadCase{"[mqtt]\nkeepalive = 60.0\n[boards]\n1 = \"\"\n", "keepalive wants a whole number"},
        BadCase{"[mqtt]\nnode = \"my node\"\n[boards]\n1 = \"\"\n", "node \"my node\" must be"},
        BadCase{"[mqtt]\nnode = \"a/b\"\n[boards]\n1 = \"\"\n", "must be 1 to 64"},
        BadCase{"[mqtt]\npassword = \"secret\"\n[boards]\n1 = \"\"\n", "unknown key \"password\""},
        BadCase{"[mqtt]\ncertificate = \"c.pem\"\n[boards]\n1 = \"\"\n",
                "certificate and key go together"},
        BadCase{"[mqtt]\nuser = \"u\"\npasword_file = \"p\"\n[boards]\n1 = \"\"\n",
                "unknown key \"pasword_file\""},
        BadCase{"[transmitter]\nstartup = \"last\"\n[boards]\n1 = \"\"\n", "wants one of"},
        BadCase{"[homeassistant]\nprefix = \"ha/#\"\n[boards]\n1 = \"\"\n", "without wildcards"},
        BadCase{"[local]\nsocket = \"orvaned.sock\"\n[boards]\n1 = \"\"\n",
                "line 2: [local] socket \"orvaned.sock\" must be an absolute path of at most 107"},
        BadCase{"[local]\nsocket = \"/run/orvaned/a-name-much-too-long-for-a-unix-socket-address-"
                "which-holds-no-more-than-one-hundred-and-seven-bytes-of-path.sock\"\n[boards]\n1 "
                "= \"\"\n",
                "at most 107 bytes"},
        BadCase{"[local]\npath = \"/run/x.sock\"\n[boards]\n1 = \"\"\n", "unknown key \"path\""},
        BadCase{"[mqtt\n", "line 1"},
        BadCase{"[boards]\n7 = \"Porte \"garage\"\"\n", R"(line 2: )"},
        BadCase{
            "[boards]\n7 = \"Porte \"garage\"\"\n",
            R"(a " inside a name ends it: write 7 = "Porte \"garage\"" or 7 = 'Porte "garage"')"},
        BadCase{"[boards]\n1 = \"Portail\"\n7 = \"L'atelier \"nord\"\"\n", R"(line 3: )"},
        BadCase{"[boards]\n1 = \"Portail\"\n7 = \"L'atelier \"nord\"\"\n",
                R"(write 7 = "L'atelier \"nord\"")"},
        BadCase{"[boards]\n7 = Portail\n", R"(text goes in quotes: 7 = "Portail")"},
        // The same mistakes inside an output's inline table, fixed in place.
        BadCase{"[boards.1]\ns1 = { name = \"Le \"grand\" portail\" }\n", R"(line 2: )"},
        BadCase{"[boards.1]\ns1 = { name = \"Le \"grand\" portail\" }\n",
                R"(a " inside a name ends it: write s1 = { name = "Le \"grand\" portail" } or )"
                R"(s1 = { name = 'Le "grand" portail' })"},
        BadCase{"[boards.1]\ns1 = { name = \"Le \"grand\", portail\", pulse = \"1s\" }\n",
                R"(write s1 = { name = "Le \"grand\", portail", pulse = "1s" })"},
        BadCase{"[boards.1]\ns1 = { pulse = \"1s\", name = \"L'\"autre\"\" }\n",
                R"(write s1 = { pulse = "1s", name = "L'\"autre\"" })"},
        BadCase{"[boards.1]\ns2 = { name = \"Lampe\", kind = light }\n",
                R"(text goes in quotes: s2 = { name = "Lampe", kind = "light" })"},
        BadCase{"[boards.1]\ns2 = { name = \"Lampe }\n",
                R"(no closing quote: s2 = { name = "Lampe" })"},
        BadCase{"[boards]\n7 = \"Portail\n", R"(no closing quote: 7 = "Portail")"},
        BadCase{"[boards]\n1 = \"\"\n[extra]\n", "line 3: unknown section [extra]"},
        // The cause before its consequence: a misspelt [boards] comes before
        // the missing boards it leads to.
        BadCase{"[bords]\n7 = \"x\"\n", "line 1: unknown section [bords]; did you mean [boards]?"},
        BadCase{"[mqtt]\nhost = \"b\"\n[Boards.7]\nname = \"x\"\n",
                "line 3: unknown section [Boards]; did you mean [boards]?"},
        BadCase{"[boards]\n", "line 1: [boards] names no board"},
        // What is found wrong after reading points at the line that says it.
        BadCase{"[mqtt]\nnode = \"mon garage\"\n[boards]\n1 = \"\"\n",
                "line 2: [mqtt] node \"mon garage\" must be"},
        BadCase{"[mqtt]\nhost = \"\"\n[boards]\n1 = \"\"\n",
                "line 2: [mqtt] host must not be empty"},
        BadCase{"[mqtt]\nhost = \"b\"\nkey = \"k.pem\"\n[boards]\n1 = \"\"\n",
                "line 3: [mqtt] certificate and key go together"},
        BadCase{"[mqtt]\npassword_file = \"p\"\n[boards]\n1 = \"\"\n",
                "line 2: [mqtt] password_file needs a user"},
        BadCase{"[homeassistant]\nprefix = \"/ha\"\n[boards]\n1 = \"\"\n",
                "line 2: [homeassistant] prefix \"/ha\""},
        BadCase{"[transmitter]\nport = \"usb1\"\n[boards]\n1 = \"\"\n",
                "line 2: [transmitter] port \"usb1\""},
        BadCase{"[boards]\n1 = \"\"\n[web]\ntls_key = \"k.pem\"\n",
                "line 4: [web] tls_certificate and tls_key go together"},
        BadCase{"[boards.1]\ns1 = { pulse = \"50ms\" }\n",
                "line 2: [boards] 1 s1 pulse \"50ms\" is too short: from 100ms to 1h"},
        BadCase{"[boards.1]\ns1 = { pulse = \"2h\" }\n",
                "line 2: [boards] 1 s1 pulse \"2h\" is too long: from 100ms to 1h"},
        BadCase{"[boards.1]\ns1 = { max_on = \"500ms\" }\n",
                "line 2: [boards] 1 s1 max_on \"500ms\" is too short: from 1s to 168h"},
        BadCase{"[boards.1]\ns1 = { max_on = \"8d\" }\n",
                "max_on \"8d\" has an unknown unit \"d\": ms, s, min or h"},
        BadCase{"[boards.1]\ns1 = { pulse = \"1 s\" }\n",
                "pulse \"1 s\" has an unknown unit \" s\""},
        BadCase{"[boards.1]\ns1 = { pulse = \"fast\" }\n",
                "pulse \"fast\" is not a duration: a number and a unit"},
        BadCase{"[boards.1]\ns1 = { pulse = \"1.0005s\" }\n",
                "pulse \"1.0005s\" is not a whole number of milliseconds"},
        BadCase{"[boards.1]\ns1 = { max_on = 30 }\n",
                "max_on wants a duration from 1s to 168h in double quotes, e.g. \"1.5s\" or "
                "\"30min\", not 30"},
        BadCase{"[boards.1]\ns1 = { pulse = 1.5 }\n",
                "in double quotes, e.g. \"1.5s\" or \"30min\", not 1.5"},
        BadCase{"[boards.1]\ns1 = { pulse = \"1s\", max_on = \"1h\" }\n",
                "line 2: [boards] 1 s1 has both pulse and max_on"},
        BadCase{"[boards.1]\ns1 = { kind = \"lamp\" }\n",
                "line 2: [boards] 1 s1 kind wants one of \"switch\", \"light\", \"outlet\""},
        BadCase{"[boards.1]\ns1 = { nom = \"x\" }\n", "line 2: [boards] 1 s1: unknown key \"nom\""},
        BadCase{"[boards.1]\ns5 = \"x\"\n",
                "line 2: [boards] 1: unknown key \"s5\" (name, s1 to s4)"},
        BadCase{"[boards.1]\ns1 = 3\n", "line 2: [boards] 1 s1 wants a name in double quotes"},
        BadCase{"[boards.40]\nname = \"x\"\n", "\"40\" is not a board"}));

// A value given as text is not told to be "in double quotes".
TEST(Config, ADurationInQuotesIsNotToldToBeQuoted) {
  // Each of these values is written in quotes but is wrong for another reason. The one error must
  // repeat the value and must not say the value needs double quotes.
  for (const char* value : {"\"50ms\"", "\"2d\"", "\"soon\"", "\"1.0005s\""}) {
    const auto result =
        parseConfig(std::string("[boards.1]\ns1 = { pulse = ") + value + " }\n", "f", "h");
    ASSERT_EQ(result.errors.size(), 1u) << value;
    EXPECT_EQ(result.errors.front().find("in double quotes"), std::string::npos)
        << result.errors.front();
    EXPECT_NE(result.errors.front().find(value), std::string::npos) << result.errors.front();
  }
}

// Every problem with its line, in the order of the file, whatever order the
// sections are read in; only what the file lacks comes last, without one.
TEST(Config, ErrorsComeInTheOrderOfTheFileEachWithItsLine) {
  // The sections appear in an order unlike the one in which they are read. Every error still sorts
  // by its line, and the missing [boards], which has no line, comes last.
  const auto result = parseConfig(R"([web]
tls_key = "k.pem"
[transmitter]
port = "usb1"
[mqtt]
node = "mon garage"
password_file = "p"
[bords]
7 = "x"
)",
                                  "f", "h");
  const std::vector<std::string> expected{
      "line 2: [web] tls_certificate and tls_key go together: give both or neither",
      "line 4: [transmitter] port \"usb1\" is not a USB port path such as \"1-4.2\"",
      "line 6: [mqtt] node \"mon garage\" must be 1 to 64 of A-Z a-z 0-9 _ -",
      "line 7: [mqtt] password_file needs a user",
      "line 8: unknown section [bords]; did you mean [boards]?",
      "[boards] names no board: add e.g. 7 = \"Éclairage cour\" (boards 1 to 32)",
  };
  // Comparing the whole vector pins the count, the order and the exact wording of every message at
  // once.
  EXPECT_EQ(result.errors, expected);
}

// --config names whatever it is given: what is not a file of a sensible size
// is refused at once, not waited on (a FIFO) or read without end.
TEST(Config, AConfigurationThatIsNotARegularFileOfSomeKilobytesIsRefused) {
  // mkdtemp replaces the X characters in place, so the pattern must be a writable array rather
  // than a string literal.
  char pattern[] = "/tmp/orvaned-config-XXXXXX";
  const std::filesystem::path folder = ::mkdtemp(pattern);
  const auto fifo = folder / "fifo";
  // A FIFO opened for reading with no writer would block, so it is a test that the path is refused
  // before anything is read from it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto large = folder / "large.toml";
  // The text before the filler is a valid file, and the rest is 2 MiB of comment characters. That
  // is past the 1024 KiB limit, so size alone causes the refusal.
  std::ofstream(large) << "[boards]\n7 = \"x\"\n" << std::string(2 * 1024 * 1024, '#') << "\n";
  // /dev/zero is a character device that never ends, so reading it without a size check would
  // never finish.
  const std::pair<std::filesystem::path, const char*> cases[] = {
      {fifo, ": not a regular file"},
      {"/dev/zero", ": not a regular file"},
      {large, ": larger than 1024 KiB"},
      {folder / "missing.toml", ": No such file or directory"},
  };
  for (const auto& [path, why] : cases) {
    // Each path yields exactly one error of the form "cannot read <path>" followed by the reason.
    const auto result = parseConfigFile(path, "h");
    EXPECT_FALSE(result.config) << path;
    ASSERT_EQ(result.errors.size(), 1u) << path;
    EXPECT_EQ(result.errors.front(), "cannot read " + path.string() + why);
  }
  std::filesystem::remove_all(folder);
}

TEST(Config, AValueRepeatedInAMessageIsCutAndEscaped) {
  const auto result = parseConfig(
      "[mqtt]\nnode = \"a\\u001b[31m" + std::string(60, 'x') + "\"\n[boards]\n1 = \"\"\n", "f",
      "h");
  ASSERT_EQ(result.errors.size(), 1u);
  const auto& error = result.errors.front();
  // The message must contain no raw ESC byte: it appears as the text \x1b, and the long value ends
  // in "…" where it was cut.
  EXPECT_EQ(error.find('\x1b'), std::string::npos) << error;
  EXPECT_NE(error.find("\"a\\x1b[31mxxx"), std::string::npos) << error;
  EXPECT_NE(error.find("…\" must be"), std::string::npos) << error;
}

// Keys too: a quoted key may hold any character, written as an escape.
TEST(Config, AKeyRepeatedInAMessageIsEscaped) {
  // These are the four places a key can appear: [mqtt], flat [boards] entries, a [boards.N] table,
  // and an output's inline table.
  for (const char* text : {
           "[mqtt]\n\"a\\u001b[31m\" = 1\n[boards]\n1 = \"\"\n",
           "[boards]\n\"a\\u001b[31m\" = \"x\"\n",
           "[boards.1]\n\"a\\u001b[31m\" = \"x\"\n",
           "[boards.1]\ns1 = { \"a\\u001b[31m\" = \"x\" }\n",
       }) {
    const auto result = parseConfig(text, "f", "h");
    ASSERT_EQ(result.errors.size(), 1u) << text;
    const auto& error = result.errors.front();
    EXPECT_EQ(error.find('\x1b'), std::string::npos) << error;
    EXPECT_NE(error.find("\"a\\x1b[31m\""), std::string::npos) << error;
  }
}

// What the page's address check says repeats the address.
TEST(Config, AListeningAddressRepeatedInAMessageIsEscaped) {
  // The listening address carries an ESC byte, and the message that rejects the address must show
  // that byte escaped.
  const auto result =
      parseConfig("[web]\nlisten = \"127.0.0.1:8\\u001b0\"\n[boards]\n1 = \"\"\n", "f", "h");
  ASSERT_EQ(result.errors.size(), 1u);
  const auto& error = result.errors.front();
  EXPECT_EQ(error.find('\x1b'), std::string::npos) << error;
  EXPECT_NE(error.find("127.0.0.1:8\\x1b0"), std::string::npos) << error;
}

// A line that does not parse is repeated in the hint that shows how to write it.
TEST(Config, ALineRepeatedInASyntaxErrorIsEscaped) {
  // The explicit length of 18 keeps the NUL byte, which the const char* constructor would stop at.
  // Both lines leave the string unclosed.
  for (const std::string& text :
       {std::string("[mqtt]\nho\0st = \"a\n", 18), std::string("[mqtt]\nho\x1bst = \"a\n")}) {
    const auto result = parseConfig(text, "f", "h");
    ASSERT_EQ(result.errors.size(), 1u);
    const auto& error = result.errors.front();
    // No byte below 0x20 may appear in the message, not even a newline, so the repeated line stays
    // on one line with its control bytes escaped.
    EXPECT_TRUE(std::none_of(error.begin(), error.end(), [](char c) {
      return static_cast<unsigned char>(c) < 0x20;
    })) << error;
    EXPECT_TRUE(error.starts_with("line 2: ")) << error;
    // The hint repeats the broken line, with the control byte written as an \x escape.
    EXPECT_NE(error.find("the text has no closing quote: ho\\x"), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace orvane::daemon
