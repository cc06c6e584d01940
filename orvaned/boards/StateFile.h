// The last acknowledged state of every board, kept across restarts in one
// JSON file that is always replaced whole.
#pragma once

#include "boards/BoardControl.h"

#include <filesystem>
#include <map>
#include <string>

namespace orvane::daemon {

using BoardStates = std::map<unsigned, BoardState>;  // by board number

// Missing file: empty. Throws std::runtime_error when the file is there but
// cannot be read or parsed.
BoardStates loadStateFile(const std::filesystem::path& path);

// Replaces the file whole (see writeFileWhole), mode 0644. Throws
// std::runtime_error.
void saveStateFile(const std::filesystem::path& path, const BoardStates& states);

std::string stateFileText(const BoardStates& states);
BoardStates parseStateFileText(const std::string& text);  // throws std::runtime_error

}  // namespace orvane::daemon
