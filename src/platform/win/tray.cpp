#include <windows.h>
#include <shellapi.h>
#include <windowsx.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>

#include "common/guarded.h"
#include "common/log.h"
#include "platform/tray.h"
#include "platform/tray_records.h"
#include "platform/win/scoped.h"
#include "platform/win/tray_internal.h"
#include "platform/win/wstr.h"

namespace tavrin::platform {
namespace {

// Private messages of the tray window.
constexpr UINT MsgNotify = WM_APP + 1;  // the shell's callback for events on the icon
constexpr UINT MsgTask = WM_APP + 2;    // tasks posted from other threads wait in the queue
constexpr UINT_PTR RetryTimer = 1;
constexpr UINT RetryInterval = 2000;  // ms between attempts while the shell is not ready
constexpr UINT IconUid = 1;
constexpr wchar_t ClassName[] = L"TavrinTrayWindow";

// The image of an icon file that suits cx by cy pixels, as an icon handle; null when the
// bytes are not an icon file.
win::ScopedIcon iconFromIco(std::string_view bytes, int cx, int cy) {
  auto images = parseIco(bytes);
  if (!images) return nullptr;
  // LookupIconIdFromDirectoryEx reads a resource directory, whose entries end in a 2-byte id
  // where a file's end in a 4-byte offset: build one whose ids are the image numbers + 1.
  constexpr std::size_t FileEntry = 16, ResEntry = 14, Common = 12;
  std::vector<BYTE> dir(6 + images->size() * ResEntry);
  std::memcpy(dir.data(), bytes.data(), 6);
  for (std::size_t i = 0; i < images->size(); ++i) {
    BYTE* e = dir.data() + 6 + i * ResEntry;
    std::memcpy(e, bytes.data() + 6 + i * FileEntry, Common);
    WORD id = static_cast<WORD>(i + 1);
    std::memcpy(e + Common, &id, sizeof id);
  }
  int id = LookupIconIdFromDirectoryEx(dir.data(), TRUE, cx, cy, LR_DEFAULTCOLOR);
  if (id < 1 || static_cast<std::size_t>(id) > images->size()) id = 1;
  const IcoImage& img = (*images)[id - 1];
  std::vector<BYTE> bits(bytes.begin() + img.offset, bytes.begin() + img.offset + img.size);
  // 0x00030000: the icon format version every image kind (PNG included) is read with.
  return win::ScopedIcon(CreateIconFromResourceEx(bits.data(), static_cast<DWORD>(bits.size()), TRUE, 0x00030000, cx,
                                                  cy, LR_DEFAULTCOLOR));
}

// Menu texts are shown literally: '&' would otherwise mark a mnemonic.
std::wstring menuText(const std::string& title) {
  std::wstring out;
  for (wchar_t c : win::widen(title)) {
    if (c == L'&') out += L'&';
    out += c;
  }
  return out;
}

// The icon in the notification area: shown by add(), gone with remove() or the destructor.
class NotifyIcon {
 public:
  NotifyIcon(HWND owner, const ShellNotify& shell) : owner_(owner), shell_(shell) {}
  NotifyIcon(const NotifyIcon&) = delete;
  NotifyIcon& operator=(const NotifyIcon&) = delete;
  ~NotifyIcon() { remove(); }

  // Adds the icon (again, after the shell restarted); false while the shell cannot take it.
  // A busy shell may apply an add and still report a failure, after which every further add
  // fails: the icon is then taken over with a modify, and failing that deleted and added anew.
  bool add() {
    NOTIFYICONDATAW d = data();
    if (!shell_(NIM_ADD, &d) && !shell_(NIM_MODIFY, &d)) {
      shell_(NIM_DELETE, &d);
      if (!shell_(NIM_ADD, &d)) return false;
    }
    // Version 4: clicks arrive as WM_CONTEXTMENU / NIN_SELECT with the anchor point.
    d.uVersion = NOTIFYICON_VERSION_4;
    shell_(NIM_SETVERSION, &d);
    added_ = true;
    return true;
  }
  // The shell restarted and dropped its icons; a stale entry, if any, must not block the re-add.
  void lost() {
    NOTIFYICONDATAW d = data();
    shell_(NIM_DELETE, &d);
    added_ = false;
  }

  void update(win::ScopedIcon icon, const std::wstring& tip) {
    // The shell keeps its own copy of the image, so the old handle can go once replaced.
    if (icon) icon_ = std::move(icon);
    tip_ = tip;
    if (!added_) return;
    NOTIFYICONDATAW d = data();
    shell_(NIM_MODIFY, &d);
  }

  void remove() {
    if (!added_) return;
    NOTIFYICONDATAW d = data();
    shell_(NIM_DELETE, &d);
    added_ = false;
  }

  bool added() const { return added_; }

 private:
  NOTIFYICONDATAW data() const {
    NOTIFYICONDATAW d{};
    d.cbSize = sizeof d;
    d.hWnd = owner_;
    d.uID = IconUid;
    // NIF_SHOWTIP: with version 4 the shell shows the standard tooltip only when asked to.
    d.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
    d.uCallbackMessage = MsgNotify;
    d.hIcon = icon_.get();
    std::size_t n = std::min(tip_.size(), std::size(d.szTip) - 1);
    std::copy_n(tip_.begin(), n, d.szTip);
    d.szTip[n] = L'\0';
    return d;
  }

  HWND owner_;
  const ShellNotify& shell_;
  win::ScopedIcon icon_;
  std::wstring tip_;
  bool added_ = false;
};

class Win32Tray : public TrayRecords {
 public:
  explicit Win32Tray(ShellNotify shell) : shell_(std::move(shell)) {}
  Win32Tray(const Win32Tray&) = delete;
  Win32Tray& operator=(const Win32Tray&) = delete;
  ~Win32Tray() override = default;

  void run(std::function<void()> onReady, std::function<void()> onExit) override;
  void quit() override;
  void setIcon(std::string_view icoBytes) override;
  void setTooltip(std::string_view text) override;

 private:
  static LRESULT CALLBACK wndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
  LRESULT handle(UINT msg, WPARAM wParam, LPARAM lParam);
  // Runs `task` on the window thread: queued, and one message posted to wake the loop. Tasks
  // posted before the window exists run once it does.
  void post(std::function<void()> task);
  void runTasks();
  bool showIcon();
  void refreshIcon(bool force);
  void showMenu(int x, int y);
  void finish(bool endLoop = true);

  const ShellNotify shell_;
  std::atomic<bool> started_{false};

  struct Posted {
    std::deque<std::function<void()>> tasks;
    HWND to = nullptr;  // the window while its loop runs
  };
  common::Guarded<Posted> posted_;

  // Guarded by TrayRecords::mu_: what the icon should show, and a count of icon changes.
  std::string iconBytes_;
  std::wstring tooltip_;
  unsigned iconGen_ = 0;

  // The window thread's own.
  HWND window_ = nullptr;
  UINT taskbarCreated_ = 0;
  std::optional<NotifyIcon> icon_;
  unsigned shownGen_ = 0;
  std::function<void()> onReady_;
  std::function<void()> onExit_;
  bool readyStarted_ = false;
  bool finished_ = false;
  bool menuOpen_ = false;
  bool resumeHeard_ = false;  // a resume was handed on since the last suspend
};

void Win32Tray::run(std::function<void()> onReady, std::function<void()> onExit) {
  if (started_.exchange(true)) return;
  onReady_ = std::move(onReady);
  onExit_ = std::move(onExit);
  HINSTANCE instance = GetModuleHandleW(nullptr);

  std::optional<win::ScopedWindowClass> windowClass;
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = &Win32Tray::wndProc;
  wc.hInstance = instance;
  wc.lpszClassName = ClassName;
  if (RegisterClassExW(&wc)) {
    windowClass.emplace(ClassName, instance);
  } else if (GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    common::Log("Warning: tray window class: " + win::lastError("RegisterClassExW").message());
  }
  taskbarCreated_ = RegisterWindowMessageW(L"TaskbarCreated");
  // A hidden top-level window, not a message-only one (HWND_MESSAGE): only top-level windows
  // hear the "TaskbarCreated" broadcast after the shell restarts.
  win::ScopedWindow window(
      CreateWindowExW(0, ClassName, L"Tavrin", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr, instance, this));
  if (!window) {
    common::Log("Warning: tray window: " + win::lastError("CreateWindowExW").message());
    endClicks();
    if (onExit_) onExit_();
    return;
  }
  window_ = window.get();
  // We run elevated and the shell does not: without this, its broadcast is filtered out.
  ChangeWindowMessageFilterEx(window_, taskbarCreated_, MSGFLT_ALLOW, nullptr);
  // Nor would the notice of a clock set by a program that is not elevated reach us.
  ChangeWindowMessageFilterEx(window_, WM_TIMECHANGE, MSGFLT_ALLOW, nullptr);
  {
    // Tasks posted before the window existed (a quit() included) run first.
    auto posted = posted_.lock();
    posted->to = window_;
    if (!posted->tasks.empty()) PostMessageW(window_, MsgTask, 0, 0);
  }
  if (!showIcon()) SetTimer(window_, RetryTimer, RetryInterval, nullptr);

  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  {
    auto posted = posted_.lock();
    posted->to = nullptr;
    posted->tasks.clear();
  }
  finish(false);  // when something else ended the loop: its WM_QUIT is already taken
  window_ = nullptr;
}

void Win32Tray::post(std::function<void()> task) {
  auto posted = posted_.lock();
  posted->tasks.push_back(std::move(task));
  // One message wakes the loop for all that waits; a post with tasks already waiting has
  // its message on the way.
  if (posted->to && posted->tasks.size() == 1) PostMessageW(posted->to, MsgTask, 0, 0);
}

void Win32Tray::runTasks() {
  std::deque<std::function<void()>> tasks;
  tasks.swap(posted_.lock()->tasks);
  for (auto& task : tasks) task();
}

void Win32Tray::quit() {
  post([this] { finish(); });
}

void Win32Tray::setIcon(std::string_view icoBytes) {
  {
    std::lock_guard lock(mu_);
    iconBytes_ = icoBytes;
    ++iconGen_;
  }
  // Shell and icon handles belong to the window's thread: hand the change over to it.
  post([this] { refreshIcon(false); });
}

void Win32Tray::setTooltip(std::string_view text) {
  {
    std::lock_guard lock(mu_);
    tooltip_ = win::widen(text);
  }
  post([this] { refreshIcon(false); });
}

LRESULT CALLBACK Win32Tray::wndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_NCCREATE) {
    auto* cs = reinterpret_cast<CREATESTRUCTW*>(lParam);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
  }
  auto* self = reinterpret_cast<Win32Tray*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (!self || !self->window_) return DefWindowProcW(hwnd, msg, wParam, lParam);
  return self->handle(msg, wParam, lParam);
}

LRESULT Win32Tray::handle(UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == taskbarCreated_ && taskbarCreated_ != 0) {
    // The shell restarted and forgot the icon.
    if (!finished_ && icon_) {
      icon_->lost();
      if (!showIcon()) SetTimer(window_, RetryTimer, RetryInterval, nullptr);
    }
    return 0;
  }
  switch (msg) {
    case MsgNotify:
      // Version 4: the event in the low word of lParam, the anchor point in wParam.
      switch (LOWORD(lParam)) {
        case WM_CONTEXTMENU:  // right click, or the menu key
        case NIN_SELECT:      // left click
        case NIN_KEYSELECT:   // Enter or space on the focused icon
          showMenu(GET_X_LPARAM(wParam), GET_Y_LPARAM(wParam));
          break;
      }
      return 0;
    case MsgTask:
      runTasks();
      return 0;
    case WM_CLOSE:
      // A close (taskkill without /F, a program asking the agent to close) is a Quit: the
      // exit callback lifts the mode before the loop ends. The window itself goes with run().
      finish();
      return 0;
    case WM_SYSCOMMAND:
      if ((wParam & 0xFFF0) == SC_CLOSE) {
        finish();
        return 0;
      }
      break;
    case WM_TIMER:
      if (wParam == RetryTimer && (finished_ || showIcon())) KillTimer(window_, RetryTimer);
      return 0;
    case WM_DPICHANGED:
      // The shell asks for another small-icon size now.
      refreshIcon(true);
      return 0;
    case WM_QUERYENDSESSION:
      // An installer's Restart Manager asks the agent alone to close so that it can replace the
      // program: agree and leave as on Quit. The end of the session waits for WM_ENDSESSION.
      if (lParam & ENDSESSION_CLOSEAPP) post([this] { finish(); });
      return TRUE;  // never hold up the end of the session
    case WM_ENDSESSION:
      // The process may be ended as soon as this returns: clean up now.
      if (wParam) finish();
      return 0;
    case WM_POWERBROADCAST:
      switch (wParam) {
        case PBT_APMSUSPEND:
          resumeHeard_ = false;
          deliverSystemEvent(SystemEvent::suspended);
          break;
        case PBT_APMRESUMEAUTOMATIC:
          // Sent on every resume; a resume by the user follows it with PBT_APMRESUMESUSPEND,
          // which counts only where it comes alone.
          resumeHeard_ = true;
          deliverSystemEvent(SystemEvent::resumed);
          break;
        case PBT_APMRESUMESUSPEND:
          if (!resumeHeard_) deliverSystemEvent(SystemEvent::resumed);
          resumeHeard_ = true;
          break;
      }
      return TRUE;
    case WM_TIMECHANGE:
      deliverSystemEvent(SystemEvent::timeChanged);
      return 0;
  }
  return DefWindowProcW(window_, msg, wParam, lParam);
}

// Adds the icon with the current image and tooltip; starts onReady the first time it shows.
bool Win32Tray::showIcon() {
  if (finished_) return false;
  if (!icon_) icon_.emplace(window_, shell_);
  refreshIcon(true);
  if (!icon_->added() && !icon_->add()) return false;
  if (!readyStarted_) {
    readyStarted_ = true;
    if (onReady_) onReady_();
  }
  return true;
}

void Win32Tray::refreshIcon(bool force) {
  if (!icon_ || finished_) return;
  std::string bytes;
  std::wstring tip;
  unsigned gen;
  {
    std::lock_guard lock(mu_);
    gen = iconGen_;
    if (force || gen != shownGen_) bytes = iconBytes_;
    tip = tooltip_;
  }
  win::ScopedIcon image;
  if (!bytes.empty()) {
    // The notification area shows small icons, at the size for this window's DPI.
    UINT dpi = GetDpiForWindow(window_);
    image = iconFromIco(bytes, GetSystemMetricsForDpi(SM_CXSMICON, dpi), GetSystemMetricsForDpi(SM_CYSMICON, dpi));
  }
  shownGen_ = gen;
  icon_->update(std::move(image), tip);
}

void Win32Tray::showMenu(int x, int y) {
  if (finished_ || menuOpen_) return;
  win::ScopedMenu menu(CreatePopupMenu());
  if (!menu) return;
  for (const auto& it : items()) {
    if (it.separator) {
      AppendMenuW(menu.get(), MF_SEPARATOR, 0, nullptr);
      continue;
    }
    UINT flags = MF_STRING | (it.enabled ? MF_ENABLED : MF_GRAYED) | (it.checked ? MF_CHECKED : MF_UNCHECKED);
    AppendMenuW(menu.get(), flags, it.id, menuText(it.title).c_str());
  }
  // Without being the foreground window the menu would not close on a click elsewhere.
  SetForegroundWindow(window_);
  menuOpen_ = true;
  // TPM_RETURNCMD: the chosen command comes back here rather than as WM_COMMAND;
  // TPM_NONOTIFY: no menu notifications while it is open; TPM_RIGHTBUTTON: either button picks.
  UINT align = GetSystemMetrics(SM_MENUDROPALIGNMENT) ? TPM_RIGHTALIGN : TPM_LEFTALIGN;
  UINT cmd = static_cast<UINT>(TrackPopupMenu(
      menu.get(), TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON | TPM_BOTTOMALIGN | align, x, y, 0, window_, nullptr));
  menuOpen_ = false;
  // Lets the menu close properly the next time it opens (it otherwise may need two clicks).
  PostMessageW(window_, WM_NULL, 0, 0);
  if (cmd != 0) deliver(cmd);
}

// Removes the icon, runs onExit and ends the loop, once.
void Win32Tray::finish(bool endLoop) {
  if (finished_) return;
  finished_ = true;
  if (menuOpen_) EndMenu();
  if (window_) KillTimer(window_, RetryTimer);
  icon_.reset();
  endClicks();
  if (onExit_) onExit_();
  if (endLoop) PostQuitMessage(0);
}

}  // namespace

std::unique_ptr<TrayKit> newWin32Tray(ShellNotify shell) { return std::make_unique<Win32Tray>(std::move(shell)); }

std::unique_ptr<TrayKit> newSystemTray() {
  return newWin32Tray([](DWORD message, NOTIFYICONDATAW* data) { return Shell_NotifyIconW(message, data) != FALSE; });
}

}  // namespace tavrin::platform