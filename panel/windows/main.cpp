// OrvanePanel.exe: the operator's window for the Orvane radio transmitter, on
// Windows. OrvaneLink.dll is bound when the program loads: without it, or
// without one of its three exports, Windows does not start the program.
#include "About.h"
#include "Application.h"
#include "Unit1.h"

#include <commctrl.h>
#include <windows.h>

#include <exception>
#include <stdexcept>

namespace {

void initializeCommonControls() {
  const INITCOMMONCONTROLSEX classes{sizeof(INITCOMMONCONTROLSEX), ICC_BAR_CLASSES};
  if (!InitCommonControlsEx(&classes)) throw std::runtime_error("the status bar is not available");
}

// Dispatches messages until the main window is closed; Tab, the arrows,
// Enter and Space move and press as in a dialog.
void run(HWND mainWindow) {
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    if (IsDialogMessageW(mainWindow, &message)) continue;
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

}  // namespace

// The command line and the show state are not looked at; the exit code is 0.
int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
  try {
    initializeCommonControls();
    TForm1 form(instance);
    Form1 = &form;
    TAPropos about(instance);
    APropos = &about;
    form.Show();
    run(form.Handle());
  } catch (const std::exception& error) {
    Application::ShowException(nullptr, error);
  }
  return 0;
}
