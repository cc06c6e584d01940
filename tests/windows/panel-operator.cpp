// An operator at OrvanePanel.exe, through Win32 only: it starts the panel,
// waits for its windows, presses keys (SendInput, as a keyboard does) and
// reads what the panel shows: window texts, the board list's items, the
// status bar's panels, which control has the focus. No pixels.
//
//   panel-operator.exe PANEL CASE
// CASE is one road through the window (see main). Prints one line per check;
// exit 0 when all hold, 1 otherwise. The frames and the transmitter's taking
// and release are checked by the caller, from the stand-in's logs.
#include <windows.h>

#include <commctrl.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace {

// The panel's control identifiers (panel/windows/resource.h).
constexpr int Button1 = 101, CheckBox1 = 103, CheckBox2 = 104, CheckBox3 = 105, CheckBox4 = 106,
              Button3 = 107, Button4 = 108, ListBox1 = 110, StatusBar1 = 111;
constexpr int MessageBoxText = 0xFFFF;  // the static that holds a message box's text

int failures = 0;

std::string narrow(const std::wstring& wide) {
  if (wide.empty()) return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                       nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), utf8.data(), size,
                      nullptr, nullptr);
  return utf8;
}

// "text", quoted (appended piece by piece: GCC 12 warns falsely on "\"" + s).
std::string quoted(const std::wstring& text) {
  std::string result(1, '"');
  result += narrow(text);
  result += '"';
  return result;
}

void check(bool holds, const std::string& what) {
  std::printf("%s: %s\n", holds ? "ok" : "FAILED", what.c_str());
  std::fflush(stdout);
  if (!holds) ++failures;
}

void expectText(const std::wstring& found, const std::wstring& expected, const std::string& what) {
  std::string said = what;
  said += " is ";
  said += quoted(expected);
  said += " (found ";
  said += quoted(found);
  said += ')';
  check(found == expected, said);
}

// Waits for `condition`, looking again every 20 ms, up to a guard long enough
// for a loaded machine; false when the guard ran out.
bool waitFor(const std::function<bool()>& condition) {
  for (int tries = 0; tries < 3000; ++tries) {
    if (condition()) return true;
    Sleep(20);
  }
  return condition();
}

void require(bool holds, const std::string& what) {
  check(holds, what);
  if (!holds) throw std::runtime_error("cannot go on");
}

struct CloseHandleDeleter {
  void operator()(HANDLE handle) const { CloseHandle(handle); }
};
using Handle = std::unique_ptr<std::remove_pointer_t<HANDLE>, CloseHandleDeleter>;

struct Panel {
  Handle process;
  DWORD processId = 0;
  DWORD threadId = 0;
};

Panel start(const std::wstring& program) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started{};
  std::wstring commandLine = L"\"" + program + L"\"";
  if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      nullptr, &startup, &started))
    throw std::runtime_error("CreateProcess failed: " + std::to_string(GetLastError()));
  CloseHandle(started.hThread);
  return {Handle(started.hProcess), started.dwProcessId, started.dwThreadId};
}

struct WindowSearch {
  DWORD processId;
  const wchar_t* caption;
  HWND found;
};

BOOL CALLBACK matchWindow(HWND window, LPARAM data) {
  auto& search = *reinterpret_cast<WindowSearch*>(data);
  DWORD owner = 0;
  GetWindowThreadProcessId(window, &owner);
  wchar_t text[256] = L"";
  GetWindowTextW(window, text, 256);
  if (owner == search.processId && IsWindowVisible(window) &&
      std::wstring(text) == search.caption) {
    search.found = window;
    return FALSE;
  }
  return TRUE;
}

// A visible top-level window of the panel's with this caption.
HWND findWindow(const Panel& panel, const wchar_t* caption) {
  WindowSearch search{panel.processId, caption, nullptr};
  EnumWindows(matchWindow, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

HWND waitForWindow(const Panel& panel, const wchar_t* caption) {
  HWND window = nullptr;
  waitFor([&] { return (window = findWindow(panel, caption)) != nullptr; });
  require(window != nullptr, "the window " + quoted(caption) + " is shown");
  return window;
}

std::wstring windowText(HWND window) {
  const auto length = SendMessageW(window, WM_GETTEXTLENGTH, 0, 0);
  std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
  SendMessageW(window, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()));
  text.resize(static_cast<std::size_t>(length));
  return text;
}

std::wstring listItem(HWND list, int row) {
  const auto length = SendMessageW(list, LB_GETTEXTLEN, row, 0);
  if (length == LB_ERR) return L"(no item)";
  std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
  SendMessageW(list, LB_GETTEXT, row, reinterpret_cast<LPARAM>(text.data()));
  text.resize(static_cast<std::size_t>(length));
  return text;
}

// A status bar panel's text: SB_GETTEXTW writes into the panel's own memory.
std::wstring statusText(const Panel& panel, HWND bar, int part) {
  constexpr std::size_t Capacity = 256;
  void* remote = VirtualAllocEx(panel.process.get(), nullptr, Capacity * sizeof(wchar_t),
                                MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  if (!remote) return L"(no memory in the panel)";
  const auto result = SendMessageW(bar, SB_GETTEXTW, part, reinterpret_cast<LPARAM>(remote));
  std::wstring text(Capacity, L'\0');
  ReadProcessMemory(panel.process.get(), remote, text.data(), Capacity * sizeof(wchar_t), nullptr);
  VirtualFreeEx(panel.process.get(), remote, 0, MEM_RELEASE);
  text.resize(std::min<std::size_t>(LOWORD(result), Capacity - 1));
  return text;
}

bool statusIs(const Panel& panel, HWND window, const std::wstring& expected) {
  return statusText(panel, GetDlgItem(window, StatusBar1), 0) == expected;
}

void expectStatus(const Panel& panel, HWND window, const std::wstring& expected) {
  waitFor([&] { return statusIs(panel, window, expected); });
  expectText(statusText(panel, GetDlgItem(window, StatusBar1), 0), expected, "status panel 0");
}

HWND focusOf(const Panel& panel) {
  GUITHREADINFO info{};
  info.cbSize = sizeof info;
  return GetGUIThreadInfo(panel.threadId, &info) ? info.hwndFocus : nullptr;
}

HWND activeOf(const Panel& panel) {
  GUITHREADINFO info{};
  info.cbSize = sizeof info;
  return GetGUIThreadInfo(panel.threadId, &info) ? info.hwndActive : nullptr;
}

void bringForward(const Panel& panel, HWND window) {
  SetForegroundWindow(window);
  require(waitFor([&] { return GetForegroundWindow() == window && activeOf(panel) == window; }),
          quoted(windowText(window)) + " is the active window");
}

// Key presses as the keyboard makes them: each key down, then all up.
void press(std::initializer_list<WORD> keys) {
  std::vector<INPUT> inputs;
  for (WORD key : keys) {
    INPUT input{};
    input.type = INPUT_KEYBOARD;
    input.ki.wVk = key;
    inputs.push_back(input);
  }
  for (auto it = keys.end(); it != keys.begin();) {
    INPUT input{};
    input.type = INPUT_KEYBOARD;
    input.ki.wVk = *--it;
    input.ki.dwFlags = KEYEVENTF_KEYUP;
    inputs.push_back(input);
  }
  SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
}

int controlId(HWND control) { return control ? GetDlgCtrlID(control) : 0; }

// Presses `keys` and waits for the focus to reach control `id`.
void moveFocus(const Panel& panel, std::initializer_list<WORD> keys, int id, const char* name) {
  press(keys);
  waitFor([&] { return controlId(focusOf(panel)) == id; });
  check(controlId(focusOf(panel)) == id, std::string("the focus moves to ") + name +
                                             " (found control " +
                                             std::to_string(controlId(focusOf(panel))) + ")");
}

bool ticked(HWND window, int box) {
  return SendMessageW(GetDlgItem(window, box), BM_GETCHECK, 0, 0) == BST_CHECKED;
}

// Space on the focused box, then waits for its tick.
void tick(const Panel& panel, HWND window, int box, const char* name) {
  press({VK_SPACE});
  waitFor([&] { return ticked(window, box); });
  check(ticked(window, box), std::string(name) + " is ticked");
  (void)panel;
}

// Down in the focused list until row `row` is selected.
void selectRow(HWND window, int row) {
  const HWND list = GetDlgItem(window, ListBox1);
  for (int i = 0; i <= row; ++i) {
    press({VK_DOWN});
    waitFor([&] { return SendMessageW(list, LB_GETCURSEL, 0, 0) == i; });
  }
  check(SendMessageW(list, LB_GETCURSEL, 0, 0) == row,
        "row " + std::to_string(row) + " is selected after " + std::to_string(row + 1) + " Down");
}

// Waits for the panel to end; its exit code must be 0.
void expectExit(const Panel& panel) {
  const DWORD waited = WaitForSingleObject(panel.process.get(), 60000);
  DWORD code = STILL_ACTIVE;
  GetExitCodeProcess(panel.process.get(), &code);
  check(waited == WAIT_OBJECT_0 && code == 0,
        "the panel ends with exit code 0 (" +
            (waited == WAIT_OBJECT_0 ? "exit code " + std::to_string(code)
                                     : std::string("still running")) +
            ")");
}

// The message box `caption` with `text`, dismissed with Enter.
void answerBox(const Panel& panel, const wchar_t* caption, const wchar_t* text) {
  const HWND box = waitForWindow(panel, caption);
  expectText(windowText(GetDlgItem(box, MessageBoxText)), text, "the box's text");
  bringForward(panel, box);
  press({VK_RETURN});
  check(waitFor([&] { return !IsWindow(box) || !IsWindowVisible(box); }), "Enter closes the box");
}

HWND mainWindow(const Panel& panel) {
  const HWND window = waitForWindow(panel, L"Orvane");
  bringForward(panel, window);
  return window;
}

// The window as it opens: its title, list and panels, and "--->" focused.
void checkOpened(const Panel& panel, HWND window, const wchar_t* status) {
  expectText(windowText(window), L"Orvane", "the title");
  expectStatus(panel, window, status);
  expectText(statusText(panel, GetDlgItem(window, StatusBar1), 1), L"", "status panel 1");
  const HWND list = GetDlgItem(window, ListBox1);
  check(SendMessageW(list, LB_GETCOUNT, 0, 0) == 32, "the list holds 32 boards");
  expectText(listItem(list, 0), L"Carte n\u00B01", "the first board");
  expectText(listItem(list, 31), L"Carte n\u00B032", "the last board");
  check(SendMessageW(list, LB_GETCURSEL, 0, 0) == LB_ERR, "no board is selected");
  check(controlId(focusOf(panel)) == Button1, "\"--->\" has the focus");
}

// "Carte n°7", S1 and S4, "--->": OK; the whole keyboard order on the way.
HWND sendBoard7(const Panel& panel) {
  const HWND window = mainWindow(panel);
  checkOpened(panel, window, L"Connect\u00E9");
  moveFocus(panel, {VK_TAB}, CheckBox1, "S1");
  moveFocus(panel, {VK_TAB}, CheckBox2, "S2");
  moveFocus(panel, {VK_TAB}, CheckBox3, "S3");
  moveFocus(panel, {VK_TAB}, CheckBox4, "S4");
  moveFocus(panel, {VK_TAB}, Button3, "RAZ");
  moveFocus(panel, {VK_TAB}, Button4, "SET");
  moveFocus(panel, {VK_TAB}, ListBox1, "the list");
  moveFocus(panel, {VK_TAB}, Button1, "\"--->\" again");
  moveFocus(panel, {VK_SHIFT, VK_TAB}, ListBox1, "the list, backwards");
  selectRow(window, 6);
  expectText(listItem(GetDlgItem(window, ListBox1), 6), L"Carte n\u00B07", "the selected board");
  moveFocus(panel, {VK_TAB}, Button1, "\"--->\"");
  moveFocus(panel, {VK_TAB}, CheckBox1, "S1");
  tick(panel, window, CheckBox1, "S1");
  moveFocus(panel, {VK_TAB}, CheckBox2, "S2");
  moveFocus(panel, {VK_TAB}, CheckBox3, "S3");
  moveFocus(panel, {VK_TAB}, CheckBox4, "S4");
  tick(panel, window, CheckBox4, "S4");
  check(!ticked(window, CheckBox2) && !ticked(window, CheckBox3), "S2 and S3 stay clear");
  moveFocus(panel, {VK_SHIFT, VK_TAB}, CheckBox3, "S3");
  moveFocus(panel, {VK_SHIFT, VK_TAB}, CheckBox2, "S2");
  moveFocus(panel, {VK_SHIFT, VK_TAB}, CheckBox1, "S1");
  moveFocus(panel, {VK_SHIFT, VK_TAB}, Button1, "\"--->\"");
  press({VK_RETURN});
  expectStatus(panel, window, L"OK");
  return window;
}

// Then Alt+F, Q ("&Quitter").
void sendAndQuit(const Panel& panel) {
  sendBoard7(panel);
  press({VK_MENU, 'F'});
  press({'Q'});
  expectExit(panel);
}

// For a picture: board 7 sent, and the window left open; prints where it is
// on the screen, "x y width height".
void pose(const Panel& panel) {
  const HWND window = sendBoard7(panel);
  RECT bounds{};
  GetWindowRect(window, &bounds);
  std::printf("window %ld %ld %ld %ld\n", bounds.left, bounds.top, bounds.right - bounds.left,
              bounds.bottom - bounds.top);
}

// A transmitter that refuses: "ERR" after the send of board 1, all four on.
// On the way: "--->" with no board, SET, the About box (Escape leaves it
// open, Enter closes it); then Alt+F4, which closes without CloseUSB.
void refusedAndClose(const Panel& panel) {
  const HWND window = mainWindow(panel);
  checkOpened(panel, window, L"Connect\u00E9");
  // Enter at once: "--->" has the focus.
  press({VK_RETURN});
  answerBox(panel, L"Erreur de selection", L"Selectionez une carte cible");
  bringForward(panel, window);
  expectText(statusText(panel, GetDlgItem(window, StatusBar1), 0), L"Connect\u00E9",
             "status panel 0 after a refused selection");
  moveFocus(panel, {VK_SHIFT, VK_TAB}, ListBox1, "the list");
  selectRow(window, 0);
  moveFocus(panel, {VK_SHIFT, VK_TAB}, Button4, "SET");
  press({VK_SPACE});
  waitFor([&] { return ticked(window, CheckBox4); });
  check(ticked(window, CheckBox1) && ticked(window, CheckBox2) && ticked(window, CheckBox3) &&
            ticked(window, CheckBox4),
        "SET ticks S1 to S4");
  moveFocus(panel, {VK_TAB}, ListBox1, "the list");
  moveFocus(panel, {VK_TAB}, Button1, "\"--->\"");
  press({VK_RETURN});
  expectStatus(panel, window, L"ERR");

  press({VK_MENU, 'P'});
  const HWND about = waitForWindow(panel, L"A Propos");
  std::wstring labels;
  for (int label : {303, 304, 301}) labels += windowText(GetDlgItem(about, label)) + L"|";
  expectText(labels, L"Orvane|Version 1.0|Commande radio USB|", "the About box's labels");
  check(!IsWindowEnabled(window), "the main window waits while the About box is open");
  bringForward(panel, about);
  // Had Escape closed the box, Enter would press "--->" and send a second
  // frame, which the caller counts.
  press({VK_ESCAPE});
  press({VK_RETURN});
  check(waitFor([&] { return !IsWindow(about); }), "Escape leaves the box, Enter on OK closes it");
  check(waitFor([&] { return IsWindowEnabled(window) != FALSE; }), "the main window answers again");
  bringForward(panel, window);
  press({VK_MENU, VK_F4});
  expectExit(panel);
}

// No transmitter: the connection error box first, with the main window not
// yet on screen; then the window with "ERR". Closed with Alt+F4.
void absent(const Panel& panel) {
  const HWND box = waitForWindow(panel, L"Erreur de connection");
  check(findWindow(panel, L"Orvane") == nullptr, "the main window is not shown before the box");
  answerBox(panel, L"Erreur de connection", L"Impossible d'acceder au montage via la liaison USB");
  (void)box;
  const HWND window = mainWindow(panel);
  checkOpened(panel, window, L"ERR");
  press({VK_MENU, VK_F4});
  expectExit(panel);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) {
    std::puts("usage: panel-operator PANEL send|refused|absent|pose");
    return 2;
  }
  const std::wstring road = argv[2];
  const std::vector<std::pair<std::wstring, void (*)(const Panel&)>> roads{
      {L"send", sendAndQuit}, {L"refused", refusedAndClose}, {L"absent", absent}, {L"pose", pose}};
  for (const auto& [name, walk] : roads) {
    if (name != road) continue;
    Panel panel = start(argv[1]);
    try {
      walk(panel);
    } catch (const std::exception& error) {
      std::printf("FAILED: %s\n", error.what());
      TerminateProcess(panel.process.get(), 99);
      return 1;
    }
    return failures ? 1 : 0;
  }
  std::puts("no such road");
  return 2;
}
