#include "Run.h"

#include "CommandFrame.h"
#include "CommandLine.h"
#include "Report.h"

#include <algorithm>
#include <ostream>
#include <string_view>
#include <vector>

namespace orvane::cli {
namespace {

// "1-4.2" as {1, 4, 2}, so that ports compare as numbers (1-9 before 1-10);
// a path that is not one (unknown: empty) sorts last.
std::vector<unsigned> portNumbers(std::string_view path) {
  std::vector<unsigned> numbers;
  unsigned number = 0;
  bool digits = false;
  for (const char c : path) {
    if (c >= '0' && c <= '9' && number < 100000) {
      number = number * 10 + static_cast<unsigned>(c - '0');
      digits = true;
    } else if ((c == '-' || c == '.') && digits) {
      numbers.push_back(number);
      number = 0;
      digits = false;
    } else {
      return {};
    }
  }
  if (!digits) return {};
  numbers.push_back(number);
  return numbers;
}

void sortByPort(std::vector<AttachedTransmitter>& transmitters) {
  std::ranges::stable_sort(transmitters, [](const auto& a, const auto& b) {
    const auto left = portNumbers(a.portPath);
    const auto right = portNumbers(b.portPath);
    if (left.empty() != right.empty()) return right.empty();
    return left < right;
  });
}

class Runner {
 public:
  Runner(TransmitterAccess& transmitter, std::ostream& out, std::ostream& err)
      : transmitter_(transmitter), out_(out), err_(err) {}

  int operator()(const ShowHelp&) const {
    out_ << helpText();
    return ExitAcknowledged;
  }
  int operator()(const ShowVersion&) const {
    out_ << versionLine() << '\n' << identity::LicenceLine << '\n';
    return ExitAcknowledged;
  }
  int operator()(const UsageError& error) const {
    err_ << "orvane: " << error.message << '\n';
    return ExitUsage;
  }

  // Port paths only, so that a script can hand each to --device.
  int operator()(const ListTransmitters&) const {
    if (const auto refused = refusedSetting()) return *refused;
    auto listed = transmitter_.list();
    if (!listed) {
      err_ << "orvane: " << printable(listed.error().message) << '\n';
      return sayWhichDaemonHoldsOne().value_or(ExitNotFound);
    }
    if (listed->empty()) {
      err_ << "orvane: no transmitter attached (" << identity::UsbId << ")\n";
      return sayWhichDaemonHoldsOne().value_or(ExitNotFound);
    }
    sortByPort(*listed);
    for (const AttachedTransmitter& attached : *listed)
      out_ << (attached.portPath.empty() ? "?" : printable(attached.portPath)) << '\n';
    return sayWhichDaemonHoldsOne().value_or(ExitAcknowledged);
  }

  int operator()(const ShowStatus& request) const {
    const auto status = transmitter_.daemonStatus();
    if (!status) {
      err_ << "orvane: " << printable(statusFailureLine(status.error())) << '\n';
      return exitCodeOf(status.error());
    }
    out_ << (request.json ? statusJson(*status) : statusText(*status));
    return ExitAcknowledged;
  }

  int operator()(const Probe& request) const {
    if (const auto failed = open(request.device)) return *failed;
    const std::string daemon = printable(transmitter_.daemonSocket());
    const std::string port = printable(transmitter_.portPath());
    if (daemon.empty())
      out_ << "transmitter found on " << port << '\n';
    else
      out_ << (port.empty() ? "transmitter" : "transmitter found on " + port + ",")
           << " reached through the daemon at " << daemon << '\n';
    return ExitAcknowledged;
  }

  // Each line is flushed as soon as its board is done: a command may take two
  // seconds, and whoever watches the output should see how far it got.
  int operator()(const Send& request) const {
    if (const auto failed = open(request.device)) return *failed;
    for (const BoardCommand& command : request.commands) {
      const auto sent = transmitter_.send(static_cast<std::uint8_t>(command.board), command.mask);
      out_ << boardLine(command, sent.ok()) << std::endl;
      if (!sent) {
        err_ << "orvane: " << printable(sent.error().message) << '\n';
        return ExitNotAcknowledged;
      }
    }
    return ExitAcknowledged;
  }

 private:
  // The exit code when the transmitter could not be opened.
  std::optional<int> open(const std::string& device) const {
    if (const auto refused = refusedSetting()) return *refused;
    const auto opened = transmitter_.open(device);
    if (opened) return std::nullopt;
    err_ << "orvane: " << printable(openFailureLine(opened.error(), device)) << '\n';
    return exitCodeOf(opened.error());
  }

  // A setting that no request can work with is a usage error, as a wrong
  // word on the line is: nothing reaches the transmitter.
  std::optional<int> refusedSetting() const {
    const auto error = transmitter_.settingError();
    if (!error) return std::nullopt;
    err_ << "orvane: " << *error << '\n';
    return ExitUsage;
  }

  // On standard error, so that standard output stays one port a line. The
  // exit code when a daemon is there that will not answer this program.
  std::optional<int> sayWhichDaemonHoldsOne() const {
    const auto found = transmitter_.sharingDaemon();
    if (!found) {
      err_ << "orvane: " << printable(openFailureLine(found.error(), {})) << '\n';
      return exitCodeOf(found.error());
    }
    const auto& daemon = *found;
    if (!daemon) return std::nullopt;
    err_ << "orvane: "
         << (daemon->portPath.empty() ? std::string("a transmitter") : printable(daemon->portPath))
         << " is held by the daemon at " << printable(daemon->socketPath)
         << "; send and probe reach it through the daemon\n";
    return std::nullopt;
  }

  TransmitterAccess& transmitter_;
  std::ostream& out_;
  std::ostream& err_;
};

}  // namespace

int runOrvane(std::span<const std::string_view> args, TransmitterAccess& transmitter,
              std::ostream& out, std::ostream& err) {
  return std::visit(Runner{transmitter, out, err}, parseCommandLine(args));
}

}  // namespace orvane::cli
