// What surrounds the two forms: UTF-16 texts for the W calls, the message
// boxes, and the display of an error that escapes an event handler.
#pragma once

#include "PanelDecisions.h"

#include <windows.h>

#include <exception>
#include <string>
#include <string_view>

namespace Application {

// The UTF-16 of a UTF-8 text, for the W functions.
std::wstring Wide(std::string_view utf8);

// A modal box owned by `owner`, which waits until the operator dismisses it.
void MessageBox(HWND owner, const orvane::panel::Notice& notice);

// The box for an error nothing else handled: its message, captioned with the
// application title (the program's file name), with the error icon.
void ShowException(HWND owner, const std::exception& error);

// The push button of `dialog` that has the focus, if one has. Enter on a
// button that the dialog manager has not made the default (the first focus
// of a dialog) comes as IDOK: it is meant for the focused button.
HWND FocusedButton(HWND dialog);

// Runs an event handler and shows what escapes it: no exception may unwind
// through the system's frames of a window procedure.
template <class Handler>
void Guarded(HWND owner, Handler&& handler) {
  try {
    handler();
  } catch (const std::exception& error) {
    ShowException(owner, error);
  }
}

}  // namespace Application
