// The operator's window: pick a board, tick its outputs, send them. Its
// layout is the dialog template TForm1 of OrvanePanel.rc.
#pragma once

#include "PanelDecisions.h"

#include <windows.h>

#include <memory>
#include <string_view>
#include <type_traits>

class TForm1 {
 public:
  // Created from its template, hidden.
  explicit TForm1(HINSTANCE instance);
  TForm1(const TForm1&) = delete;
  TForm1& operator=(const TForm1&) = delete;

  HWND Handle() const { return window_.get(); }

  // Runs the show handler, then makes the window visible.
  void Show();

  void Quitter1Click();
  void APropos1Click();
  void FormShow();
  void ChangementEtat();
  void Button3Click();
  void Button4Click();

 private:
  static INT_PTR CALLBACK dialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  bool handleCommand(int id);
  void fillBoardList();
  void layOutStatusBar();
  void setStatus(std::string_view text);
  void setAllOutputs(bool on);
  int selectedBoardRow() const;
  orvane::panel::Outputs ticked() const;
  HWND item(int id) const { return GetDlgItem(Handle(), id); }

  struct Destroy {
    void operator()(HWND window) const { DestroyWindow(window); }
  };
  std::unique_ptr<std::remove_pointer_t<HWND>, Destroy> window_;
};

extern TForm1* Form1;
