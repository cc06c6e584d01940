#include "Run.h"

#include "CommandLine.h"
#include "OrvaneLink.h"
#include "Report.h"

#include <ostream>

namespace orvane::cli {
namespace {

// Holds the transmitter open for one run. A failed OpenUSB may leave part of
// the connection open, so CloseUSB runs whatever the outcome.
class Connection {
 public:
  Connection() : opened_(OpenUSB()) {}
  ~Connection() { CloseUSB(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool opened() const { return opened_; }
  bool send(const BoardCommand& command) {
    return Orvane(static_cast<unsigned char>(command.board), command.mask);
  }

 private:
  bool opened_;
};

void reportNotFound(std::ostream& err) { err << "orvane: transmitter not found (0c70:0000)\n"; }

int probe(std::ostream& out, std::ostream& err) {
  const Connection connection;
  if (!connection.opened()) {
    reportNotFound(err);
    return ExitNotFound;
  }
  out << "transmitter found\n";
  return ExitAcknowledged;
}

// Each line is flushed as soon as its board is done: a command may take two
// seconds, and whoever watches the output should see how far it got.
int send(const Send& request, std::ostream& out, std::ostream& err) {
  Connection connection;
  if (!connection.opened()) {
    reportNotFound(err);
    return ExitNotFound;
  }
  for (const BoardCommand& command : request.commands) {
    const bool acknowledged = connection.send(command);
    out << boardLine(command, acknowledged) << std::endl;
    if (!acknowledged) return ExitNotAcknowledged;
  }
  return ExitAcknowledged;
}

struct RequestRunner {
  std::ostream& out;
  std::ostream& err;
  int operator()(const ShowHelp&) const {
    out << helpText();
    return ExitAcknowledged;
  }
  int operator()(const Probe&) const { return probe(out, err); }
  int operator()(const Send& request) const { return send(request, out, err); }
  int operator()(const UsageError& error) const {
    err << "orvane: " << error.message << '\n';
    return ExitUsage;
  }
};

}  // namespace

int runOrvane(std::span<const std::string_view> args, std::ostream& out, std::ostream& err) {
  return std::visit(RequestRunner{out, err}, parseCommandLine(args));
}

}  // namespace orvane::cli
