// The About box: product name, version, and OK. Its layout is the dialog
// template TAPropos of OrvanePanel.rc.
#pragma once

#include <windows.h>

class TAPropos {
 public:
  explicit TAPropos(HINSTANCE instance) : instance_(instance) {}

  // Shows the box over `owner`, whose windows wait until it is closed.
  void ShowModal(HWND owner);

  void OKClick(HWND box);

 private:
  static INT_PTR CALLBACK dialogProc(HWND box, UINT message, WPARAM wParam, LPARAM lParam);

  HINSTANCE instance_;
};

extern TAPropos* APropos;
