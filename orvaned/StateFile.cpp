/*
 * Turns board states into a versioned JSON document and back, and keeps that document on disk.
 * saveStateFile writes the text to "<path>.new", flushes it, renames it over the path and flushes
 * the folder, so the path holds either the old text or the new. loadStateFile reads a missing file
 * as no states and reports a malformed one together with its path. Parsing accepts only format
 * version 1 and turns every JSON library error into std::runtime_error, the one type its callers
 * catch.
 */
#include "StateFile.h"

#include "Payloads.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace orvane::daemon {
namespace {

using nlohmann::json;

constexpr int FormatVersion = 1;

// The message uses errno as the failed call left it, so this must run before anything else can
// change errno.
[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// The constructor throws rather than keep a bad descriptor, so the destructor always has an open
// descriptor to close.
class File {
 public:
  File(const std::filesystem::path& path, int flags, mode_t mode = 0) {
    fd_ = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd_ < 0) fail("cannot open " + path.string());
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() { ::close(fd_); }
  int fd() const { return fd_; }

 private:
  int fd_;
};

void writeAll(int fd, const std::string& text, const std::filesystem::path& path) {
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("cannot write " + path.string());
    written += static_cast<std::size_t>(n);
  }
}

// Every output key must be present, because at() throws otherwise, and must hold On or Off; each
// On adds that output's bit.
Mask outputsFrom(const json& board) {
  Mask outputs = 0;
  for (unsigned output = 1; output <= OutputCount; ++output) {
    const auto& value = board.at(outputKey(output));
    if (value == On) outputs |= outputBit(output);
    else if (value != Off) throw std::runtime_error("an output is neither ON nor OFF");
  }
  return outputs;
}

}  // namespace

std::string stateFileText(const BoardStates& states) {
  json boards = json::array();
  for (const auto& [number, state] : states) {
    // A board that was never acknowledged is left out, because every record needs an
    // acknowledged_at time.
    if (!state.acknowledgedAt) continue;
    json board = outputsJson(state.outputs);
    board["board"] = number;
    board["acknowledged_at"] = isoTime(*state.acknowledgedAt);
    boards.push_back(std::move(board));
  }
  return json{{"version", FormatVersion}, {"boards", std::move(boards)}}.dump(2) + "\n";
}

BoardStates parseStateFileText(const std::string& text) {
  try {
    const json root = json::parse(text);
    if (root.at("version") != FormatVersion)
      throw std::runtime_error("format version " + root.at("version").dump() + " is not known");
    BoardStates states;
    for (const auto& board : root.at("boards")) {
      const unsigned number = board.at("board").get<unsigned>();
      if (!isBoardNumber(number)) throw std::runtime_error(std::string("board ").append(std::to_string(number)));
      const auto at = parseIsoTime(board.at("acknowledged_at").get<std::string>());
      if (!at) throw std::runtime_error("acknowledged_at is not a time");
      // When a board is listed twice, its last record wins.
      states[number] = BoardState{number, {}, outputsFrom(board), *at};
    }
    return states;
  } catch (const json::exception& error) {
    throw std::runtime_error(error.what());
  }
}

BoardStates loadStateFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    // A missing file means there are no states yet, which is not an error.
    if (errno == ENOENT) return {};
    fail("cannot read " + path.string());
  }
  std::ostringstream text;
  text << file.rdbuf();
  try {
    return parseStateFileText(text.str());
  } catch (const std::runtime_error& error) {
    throw std::runtime_error(path.string() + " is not a state file: " + error.what());
  }
}

void saveStateFile(const std::filesystem::path& path, const BoardStates& states) {
  const auto temporary = std::filesystem::path(path).concat(".new");
  {
    // The file is flushed and closed before the rename, so the path never names text that is not
    // yet on disk.
    const File file(temporary, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    writeAll(file.fd(), stateFileText(states), temporary);
    if (::fsync(file.fd()) != 0) fail("cannot flush " + temporary.string());
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0)
    fail("cannot rename " + temporary.string() + " to " + path.string());
  // The rename reaches the disk only once its folder is flushed; a bare file name means the
  // current folder.
  const auto directory = path.has_parent_path() ? path.parent_path() : ".";
  const File folder(directory, O_RDONLY | O_DIRECTORY);
  if (::fsync(folder.fd()) != 0) fail("cannot flush " + directory.string());
}

}  // namespace orvane::daemon
