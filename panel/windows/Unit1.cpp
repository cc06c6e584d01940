#include "Unit1.h"

#include "About.h"
#include "Application.h"
#include "OrvaneLink.h"
#include "resource.h"

#include <commctrl.h>

#include <array>
#include <stdexcept>
#include <string>

TForm1* Form1 = nullptr;

namespace decisions = orvane::panel;

namespace {

// Each status panel is 100 pixels wide at 96 dpi: 67 dialog units, which
// scale with the dialog's font as the rest of the layout does.
constexpr int StatusPanelWidth = 67;
constexpr int StatusPanelCount = 2;

constexpr std::array<int, 4> OutputBoxes{ID_CheckBox1, ID_CheckBox2, ID_CheckBox3, ID_CheckBox4};

void setIcons(HWND window) {
  const HINSTANCE instance = GetModuleHandleW(nullptr);
  for (const auto& [which, width, height] : {std::array{ICON_BIG, SM_CXICON, SM_CYICON},
                                             std::array{ICON_SMALL, SM_CXSMICON, SM_CYSMICON}}) {
    auto* icon = LoadImageW(instance, L"MAINICON", IMAGE_ICON, GetSystemMetrics(width),
                            GetSystemMetrics(height), LR_SHARED);
    SendMessageW(window, WM_SETICON, static_cast<WPARAM>(which), reinterpret_cast<LPARAM>(icon));
  }
}

}  // namespace

TForm1::TForm1(HINSTANCE instance) {
  // The dialog procedure takes the handle as the dialog is made (WM_INITDIALOG).
  CreateDialogParamW(instance, L"TForm1", nullptr, dialogProc, reinterpret_cast<LPARAM>(this));
  if (!window_) throw std::runtime_error("the main window could not be created");
}

void TForm1::Show() {
  Application::Guarded(Handle(), [this] { FormShow(); });
  ShowWindow(Handle(), SW_SHOW);
}

void TForm1::FormShow() {
  SetWindowTextW(Handle(), Application::Wide(decisions::TitleText).c_str());
  const bool opened = OpenUSB();
  setStatus(decisions::openStatus(opened));
  if (!opened) Application::MessageBox(Handle(), decisions::ConnectionFailed);
}

void TForm1::ChangementEtat() {
  const auto command = decisions::commandFor(selectedBoardRow(), ticked());
  if (!command) {
    Application::MessageBox(Handle(), decisions::NoBoardSelected);
    return;
  }
  setStatus(decisions::sendStatus(Orvane(command->board, command->mask)));
}

void TForm1::Button3Click() { setAllOutputs(false); }

void TForm1::Button4Click() { setAllOutputs(true); }

void TForm1::Quitter1Click() {
  CloseUSB();
  SendMessageW(Handle(), WM_CLOSE, 0, 0);
}

void TForm1::APropos1Click() { APropos->ShowModal(Handle()); }

INT_PTR CALLBACK TForm1::dialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_INITDIALOG) {
    auto* self = reinterpret_cast<TForm1*>(lParam);
    SetWindowLongPtrW(window, DWLP_USER, lParam);
    self->window_.reset(window);
    Application::Guarded(window, [self, window] {
      setIcons(window);
      self->fillBoardList();
      self->layOutStatusBar();
      // As stored in the form; the show handler replaces it.
      self->setStatus("USB");
    });
    return TRUE;  // the focus goes to the first control in the keyboard order, "--->"
  }
  auto* self = reinterpret_cast<TForm1*>(GetWindowLongPtrW(window, DWLP_USER));
  if (!self) return FALSE;
  switch (message) {
    case WM_COMMAND:
      if (LOWORD(wParam) == IDOK) {
        if (const HWND button = Application::FocusedButton(window))
          return self->handleCommand(GetDlgCtrlID(button));
      }
      // Buttons (BN_CLICKED) and menu commands both come with code 0.
      return HIWORD(wParam) == 0 && self->handleCommand(LOWORD(wParam));
    case WM_SIZE:
      SendMessageW(self->item(ID_StatusBar1), WM_SIZE, 0, 0);
      self->layOutStatusBar();
      return FALSE;
    case WM_CLOSE:
      // Closing the main window ends the program: the message loop stops and
      // the forms are destroyed after it.
      ShowWindow(window, SW_HIDE);
      PostQuitMessage(0);
      return TRUE;
    default: return FALSE;
  }
}

// Enter on a control that is not a button and Escape come as IDOK and
// IDCANCEL: the window has no such buttons, and they do nothing.
bool TForm1::handleCommand(int id) {
  void (TForm1::*handler)() = nullptr;
  switch (id) {
    case ID_Button1: handler = &TForm1::ChangementEtat; break;
    case ID_Button3: handler = &TForm1::Button3Click; break;
    case ID_Button4: handler = &TForm1::Button4Click; break;
    case ID_Quitter1: handler = &TForm1::Quitter1Click; break;
    case ID_APropos1: handler = &TForm1::APropos1Click; break;
    default: return false;
  }
  Application::Guarded(Handle(), [this, handler] { (this->*handler)(); });
  return true;
}

void TForm1::fillBoardList() {
  const HWND list = item(ID_ListBox1);
  for (int board = 1; board <= decisions::BoardCount; ++board) {
    SendMessageW(list, LB_ADDSTRING, 0,
                 reinterpret_cast<LPARAM>(Application::Wide(decisions::boardName(board)).c_str()));
  }
}

void TForm1::layOutStatusBar() {
  RECT width{0, 0, StatusPanelWidth, 0};
  MapDialogRect(Handle(), &width);
  const std::array<int, StatusPanelCount> rightEdges{width.right, 2 * width.right};
  SendMessageW(item(ID_StatusBar1), SB_SETPARTS, rightEdges.size(),
               reinterpret_cast<LPARAM>(rightEdges.data()));
}

void TForm1::setStatus(std::string_view text) {
  SendMessageW(item(ID_StatusBar1), SB_SETTEXTW, 0,
               reinterpret_cast<LPARAM>(Application::Wide(text).c_str()));
}

void TForm1::setAllOutputs(bool on) {
  for (int box : OutputBoxes) CheckDlgButton(Handle(), box, on ? BST_CHECKED : BST_UNCHECKED);
}

int TForm1::selectedBoardRow() const {
  const LRESULT row = SendMessageW(item(ID_ListBox1), LB_GETCURSEL, 0, 0);
  return row == LB_ERR ? -1 : static_cast<int>(row);
}

decisions::Outputs TForm1::ticked() const {
  decisions::Outputs outputs{};
  for (std::size_t i = 0; i < OutputBoxes.size(); ++i)
    outputs[i] = IsDlgButtonChecked(Handle(), OutputBoxes[i]) == BST_CHECKED;
  return outputs;
}
