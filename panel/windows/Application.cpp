/*
 * Implements the Win32 helpers that both forms use. Wide converts UTF-8 to UTF-16 in two
 * MultiByteToWideChar passes, one to size and one to fill, and throws on invalid input. MessageBox
 * and ShowException both go through Wide; ShowException falls back to "?" so that showing an error
 * cannot throw again. FocusedButton lets a dialog procedure send IDOK to the push button that
 * holds the focus.
 */
#include "Application.h"

#include <stdexcept>

namespace Application {

std::wstring Wide(std::string_view utf8) {
  // An empty input is answered directly, because a zero length from the sizing pass would read as
  // invalid UTF-8.
  if (utf8.empty()) return {};
  const int size = static_cast<int>(utf8.size());
  const int length =
      MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), size, nullptr, 0);
  if (length <= 0) throw std::runtime_error("a text is not UTF-8");
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), size, wide.data(), length);
  return wide;
}

void MessageBox(HWND owner, const orvane::panel::Notice& notice) {
  MessageBoxW(owner, Wide(notice.text).c_str(), Wide(notice.caption).c_str(),
              notice.errorIcon ? MB_ICONERROR : MB_OK);
}

HWND FocusedButton(HWND dialog) {
  const HWND focus = GetFocus();
  if (!focus || !IsChild(dialog, focus)) return nullptr;
  const auto code = SendMessageW(focus, WM_GETDLGCODE, 0, 0);
  return (code & (DLGC_DEFPUSHBUTTON | DLGC_UNDEFPUSHBUTTON)) ? focus : nullptr;
}

namespace {

// The program's file name without its folder and ".exe", as the title of an
// application that sets none.
std::wstring title() {
  wchar_t path[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  // A path cut at MAX_PATH gives an empty name rather than a truncated one; with no separator,
  // npos + 1 wraps to 0 and the whole name is kept.
  std::wstring name(path, length < MAX_PATH ? length : 0);
  name = name.substr(name.find_last_of(L"\\/") + 1);
  const auto dot = name.find_last_of(L'.');
  return dot == std::wstring::npos ? name : name.substr(0, dot);
}

}  // namespace

void ShowException(HWND owner, const std::exception& error) {
  // Our messages are UTF-8 (mostly ASCII); any other shows as "?".
  std::wstring text;
  try {
    text = Wide(error.what());
  } catch (const std::exception&) {
    text = L"?";
  }
  MessageBoxW(owner, text.c_str(), title().c_str(), MB_ICONERROR);
}

}  // namespace Application
