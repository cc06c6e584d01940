#include "About.h"

#include "Application.h"
#include "PanelDecisions.h"
#include "resource.h"

#include <string>

TAPropos* APropos = nullptr;

namespace {

// A label keeps its left edge and takes the width of its text.
void fitToText(HWND label) {
  const int length = GetWindowTextLengthW(label);
  std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
  GetWindowTextW(label, text.data(), length + 1);
  HDC context = GetDC(label);
  const auto previous =
      SelectObject(context, reinterpret_cast<HGDIOBJ>(SendMessageW(label, WM_GETFONT, 0, 0)));
  SIZE size{};
  GetTextExtentPoint32W(context, text.c_str(), length, &size);
  SelectObject(context, previous);
  ReleaseDC(label, context);
  RECT bounds{};
  GetWindowRect(label, &bounds);
  SetWindowPos(label, nullptr, 0, 0, size.cx, bounds.bottom - bounds.top,
               SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

}  // namespace

void TAPropos::ShowModal(HWND owner) {
  DialogBoxParamW(instance_, L"TAPropos", owner, dialogProc, reinterpret_cast<LPARAM>(this));
}

void TAPropos::OKClick(HWND box) { EndDialog(box, IDCANCEL); }

INT_PTR CALLBACK TAPropos::dialogProc(HWND box, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_INITDIALOG: {
      SetWindowLongPtrW(box, DWLP_USER, lParam);
      Application::Guarded(box, [box] {
        // The version the build was made from.
        SetDlgItemTextW(box, ID_Label3, Application::Wide(orvane::panel::versionLine()).c_str());
        for (int label : {ID_Label1, ID_Label2, ID_Label3}) fitToText(GetDlgItem(box, label));
      });
      return TRUE;  // the focus goes to OK, the only control that takes it
    }
    case WM_COMMAND:
      // Escape arrives as IDCANCEL: it is not a way out; only OK and the
      // close box are.
      if (LOWORD(wParam) == ID_OK ||
          (LOWORD(wParam) == IDOK && Application::FocusedButton(box) == GetDlgItem(box, ID_OK))) {
        auto* self = reinterpret_cast<TAPropos*>(GetWindowLongPtrW(box, DWLP_USER));
        Application::Guarded(box, [self, box] { self->OKClick(box); });
      }
      return TRUE;
    case WM_CLOSE: EndDialog(box, IDCANCEL); return TRUE;
    default: return FALSE;
  }
}
