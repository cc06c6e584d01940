// Runs a fuzz target's LLVMFuzzerTestOneInput once on each input it is given,
// as libFuzzer does with a file it is told to run: every file named, and every
// file of every folder named, in name order (hidden files aside: a ".keep"
// holds an empty folder in git). A property the target checks aborts the run;
// a folder that is missing, or no input at all, fails it, so that a corpus
// that went astray is not passed unseen. This is how every build but the
// fuzz build (tools/fuzz) runs the targets: over their seed corpus and every
// input that ever crashed one, as ordinary tests.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> inputsIn(const fs::path& named) {
  if (fs::is_regular_file(named)) return {named};
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(named))
    if (entry.is_regular_file() && !entry.path().filename().string().starts_with("."))
      files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  return files;
}

// Exactly as long as the file, as libFuzzer gives it: a read past the end is
// a read past the allocation, which AddressSanitizer sees.
std::vector<std::uint8_t> contentsOf(const fs::path& file) {
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(fs::file_size(file)));
  std::ifstream in(file, std::ios::binary);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!in)
    throw fs::filesystem_error("cannot read", file, std::make_error_code(std::errc::io_error));
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t run = 0;
  try {
    for (int i = 1; i < argc; ++i) {
      for (const auto& file : inputsIn(argv[i])) {
        std::fprintf(stderr, "%s\n", file.c_str());
        const auto bytes = contentsOf(file);
        LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
        ++run;
      }
    }
  } catch (const fs::filesystem_error& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
  std::printf("%zu inputs, no property violated\n", run);
  return run == 0 ? 1 : 0;
}
