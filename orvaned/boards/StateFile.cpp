#include "boards/StateFile.h"

#include "boards/AtomicFile.h"
#include "boards/Payloads.h"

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

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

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
  if (auto problem = writeFileWhole(path, stateFileText(states), 0644); !problem.empty())
    throw std::runtime_error(problem);
}

}  // namespace orvane::daemon
