// umockdev emulates /sys and /dev through a preload library. The process that
// owns a testbed must itself run under it, or removal events never reach the
// clients; children inherit it.
#pragma once

#include <functional>

namespace orvane::emulator {

// Returns when the preload is loaded in this process. Otherwise re-executes
// the program with the same arguments under it and does not return; throws
// std::runtime_error when that cannot be done.
void ensureUnderPreload(char** argv);

// The main of a program that owns an emulator: ensureUnderPreload, then what
// `run` returns; 1, with the reason on standard error, when the preload
// cannot be had.
int runUnderPreload(char** argv, const std::function<int()>& run);

}  // namespace orvane::emulator
