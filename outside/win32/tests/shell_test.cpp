// Message boxes, popup menus, the notification area and the small resource calls of
// the Win32 layer.
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "w32_support.h"
#include "win32.h"
#include "win32_linux.h"

namespace {

// Runs `action` with standard error going to a file and returns what was written.
template <typename Action>
std::string CaptureStderr(Action action) {
  std::string path = testing::TempDir() + "w32_stderr_capture";
  int file = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int saved = dup(2);
  dup2(file, 2);
  action();
  dup2(saved, 2);
  close(saved);
  std::string text;
  char buffer[256];
  ssize_t n;
  lseek(file, 0, SEEK_SET);
  while ((n = read(file, buffer, sizeof(buffer))) > 0) text.append(buffer, static_cast<size_t>(n));
  close(file);
  unlink(path.c_str());
  return text;
}

TEST(MessageBox, WithoutAHookWritesOneLineAndReturnsOk) {
  int result = 0;
  std::string text = CaptureStderr([&] { result = MessageBoxA(nullptr, "Unable to merge cache files.", "Launcher", MB_OK | MB_ICONHAND); });
  EXPECT_EQ(result, IDOK);
  EXPECT_EQ(text, "Launcher: Unable to merge cache files.\n");
}

struct BoxSeen {
  std::string text, caption;
  UINT type = 0;
};

TEST(MessageBox, AHookDecidesTheResult) {
  BoxSeen seen;
  W32_SetMessageBoxHook(
      [](void* context, HWND, LPCSTR text, LPCSTR caption, UINT type) {
        auto* s = static_cast<BoxSeen*>(context);
        s->text = text;
        s->caption = caption;
        s->type = type;
        return IDCANCEL;
      },
      &seen);
  std::string err = CaptureStderr([] { EXPECT_EQ(MessageBoxA(nullptr, "body", "title", MB_OKCANCEL), IDCANCEL); });
  W32_SetMessageBoxHook(nullptr, nullptr);
  EXPECT_EQ(seen.text, "body");
  EXPECT_EQ(seen.caption, "title");
  EXPECT_EQ(seen.type, static_cast<UINT>(MB_OKCANCEL));
  EXPECT_EQ(err, "");
}

LRESULT CALLBACK CommandProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  return DefWindowProcA(hwnd, msg, wParam, lParam);
}

class MenuTest : public testing::Test {
 protected:
  void SetUp() override {
    WNDCLASSA wc;
    memset(&wc, 0, sizeof(wc));
    wc.lpfnWndProc = CommandProc;
    wc.lpszClassName = "W32MenuOwner";
    RegisterClassA(&wc);
    owner_ = CreateWindowExA(0, "W32MenuOwner", "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    menu_ = CreatePopupMenu();
    AppendMenuA(menu_, MF_STRING, 56, "E&xit");
    AppendMenuA(menu_, MF_SEPARATOR, 0, nullptr);
    AppendMenuA(menu_, MF_STRING | MF_GRAYED, 57, "Grayed");
  }
  void TearDown() override {
    W32_SetTrackPopupMenuHook(nullptr, nullptr);
    DestroyMenu(menu_);
    DestroyWindow(owner_);
  }
  HWND owner_ = nullptr;
  HMENU menu_ = nullptr;
};

struct Pick {
  explicit Pick(UINT c) : command(c) {}
  UINT command;
  int items = -1;
  std::string firstText;
};

UINT CALLBACK PickHook(void* context, HMENU menu, UINT, int, int, HWND) {
  auto* pick = static_cast<Pick*>(context);
  pick->items = GetMenuItemCount(menu);
  char text[32];
  GetMenuStringA(menu, GetMenuItemID(menu, 0), text, sizeof(text), MF_BYCOMMAND);
  pick->firstText = text;
  return pick->command;
}

TEST_F(MenuTest, MenusHoldTheirItems) {
  EXPECT_EQ(GetMenuItemCount(menu_), 3);
  EXPECT_EQ(GetMenuItemID(menu_, 0), 56u);
  EXPECT_EQ(GetMenuItemID(menu_, 1), 0u);  // the separator
  EXPECT_EQ(GetMenuItemID(menu_, 9), static_cast<UINT>(-1));
  char text[16];
  EXPECT_EQ(GetMenuStringA(menu_, 2, text, sizeof(text), MF_BYPOSITION), 6);
  EXPECT_STREQ(text, "Grayed");
  EXPECT_EQ(GetMenuStringA(menu_, 99, text, sizeof(text), MF_BYCOMMAND), 0);
  char guarded[4 + 16];
  memset(guarded, 0x77, sizeof(guarded));
  EXPECT_EQ(GetMenuStringA(menu_, 56, guarded + 8, 4, MF_BYCOMMAND), 3);
  EXPECT_STREQ(guarded + 8, "E&x");
  for (int i : {0, 7, 12, 19}) EXPECT_EQ(guarded[i], 0x77);
  HMENU gone = CreatePopupMenu();
  EXPECT_TRUE(DestroyMenu(gone));
  EXPECT_EQ(GetMenuItemCount(gone), -1);
  EXPECT_FALSE(AppendMenuA(gone, MF_STRING, 1, "x"));
}

TEST_F(MenuTest, APickedItemReachesTheOwnerAsCommand) {
  Pick pick{56};
  W32_SetTrackPopupMenuHook(PickHook, &pick);
  EXPECT_TRUE(TrackPopupMenu(menu_, TPM_RIGHTBUTTON, 10, 20, 0, owner_, nullptr));
  EXPECT_EQ(pick.items, 3);
  EXPECT_EQ(pick.firstText, "E&xit");
  MSG msg;
  ASSERT_TRUE(PeekMessageA(&msg, owner_, 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.message, static_cast<UINT>(WM_COMMAND));
  EXPECT_EQ(LOWORD(msg.wParam), 56);
}

TEST_F(MenuTest, ReturnCommandReturnsInsteadOfPosting) {
  Pick pick{56};
  W32_SetTrackPopupMenuHook(PickHook, &pick);
  EXPECT_EQ(TrackPopupMenu(menu_, TPM_RETURNCMD, 0, 0, 0, owner_, nullptr), 56);
  MSG msg;
  EXPECT_FALSE(PeekMessageA(&msg, owner_, 0, 0, PM_REMOVE));
}

TEST_F(MenuTest, NothingPickedOrAGrayedItemPostsNothing) {
  MSG msg;
  EXPECT_FALSE(TrackPopupMenu(menu_, 0, 0, 0, 0, owner_, nullptr));  // no hook: no operator
  Pick grayed{57};
  W32_SetTrackPopupMenuHook(PickHook, &grayed);
  EXPECT_FALSE(TrackPopupMenu(menu_, 0, 0, 0, 0, owner_, nullptr));
  Pick none{0};
  W32_SetTrackPopupMenuHook(PickHook, &none);
  EXPECT_EQ(TrackPopupMenu(menu_, TPM_RETURNCMD, 0, 0, 0, owner_, nullptr), 0);
  EXPECT_FALSE(PeekMessageA(&msg, owner_, 0, 0, PM_REMOVE));
}

NOTIFYICONDATAA IconData(HWND hwnd, UINT id, const char* tip) {
  NOTIFYICONDATAA data;
  memset(&data, 0, sizeof(data));
  data.cbSize = NOTIFYICONDATAA_V1_SIZE;
  data.hWnd = hwnd;
  data.uID = id;
  data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  data.uCallbackMessage = WM_USER + 2;
  data.hIcon = LoadIconA(nullptr, IDI_APPLICATION);
  strncpy(data.szTip, tip, sizeof(data.szTip) - 1);
  return data;
}

// The shell reads as much of the record as its size says: the first form's tip is 64
// bytes (63 characters), the whole record's 128 (127).
TEST(NotifyIcon, TheTipShownIsAsLongAsTheRecordSizeAllows) {
  struct Case {
    DWORD cbSize;
    size_t tipShown;
  };
  const Case cases[] = {{static_cast<DWORD>(NOTIFYICONDATAA_V1_SIZE), 63},
                        {static_cast<DWORD>(sizeof(NOTIFYICONDATAA)) - 1, 63},
                        {static_cast<DWORD>(sizeof(NOTIFYICONDATAA)), 127}};
  const std::string longTip(200, 'x');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cbSize);
    HWND owner = reinterpret_cast<HWND>(0x4321);
    NOTIFYICONDATAA data = IconData(owner, 7, longTip.c_str());
    data.cbSize = c.cbSize;
    ASSERT_TRUE(Shell_NotifyIconA(NIM_ADD, &data));
    NOTIFYICONDATAA shown[1];
    ASSERT_EQ(W32_GetShownNotifyIcons(shown, 1), 1u);
    EXPECT_EQ(std::string(shown[0].szTip), std::string(c.tipShown, 'x'));
    EXPECT_TRUE(Shell_NotifyIconA(NIM_DELETE, &data));
  }
}

TEST(NotifyIcon, DefaultBookkeepingKeepsTheShownIcons) {
  HWND owner = reinterpret_cast<HWND>(0x1234);
  NOTIFYICONDATAA data = IconData(owner, 32517, "Software Distribution Server Agent Launcher");
  EXPECT_TRUE(Shell_NotifyIconA(NIM_ADD, &data));
  EXPECT_FALSE(Shell_NotifyIconA(NIM_ADD, &data));  // already shown
  NOTIFYICONDATAA shown[4];
  ASSERT_EQ(W32_GetShownNotifyIcons(shown, 4), 1u);
  EXPECT_EQ(shown[0].uID, 32517u);
  EXPECT_STREQ(shown[0].szTip, "Software Distribution Server Agent Launcher");
  EXPECT_EQ(shown[0].uCallbackMessage, static_cast<UINT>(WM_USER + 2));

  NOTIFYICONDATAA tipChange = IconData(owner, 32517, "new tip");
  tipChange.uFlags = NIF_TIP;
  EXPECT_TRUE(Shell_NotifyIconA(NIM_MODIFY, &tipChange));
  ASSERT_EQ(W32_GetShownNotifyIcons(shown, 4), 1u);
  EXPECT_STREQ(shown[0].szTip, "new tip");
  EXPECT_EQ(shown[0].uCallbackMessage, static_cast<UINT>(WM_USER + 2));

  EXPECT_TRUE(Shell_NotifyIconA(NIM_DELETE, &data));
  EXPECT_FALSE(Shell_NotifyIconA(NIM_DELETE, &data));
  EXPECT_EQ(W32_GetShownNotifyIcons(shown, 4), 0u);

  NOTIFYICONDATAA tooSmall = data;
  tooSmall.cbSize = 20;
  EXPECT_FALSE(Shell_NotifyIconA(NIM_ADD, &tooSmall));
}

TEST(NotifyIcon, AHookSeesEveryCallAndDecides) {
  int calls = 0;
  W32_SetNotifyIconHook(
      [](void* context, DWORD message, const NOTIFYICONDATAA*) {
        ++*static_cast<int*>(context);
        return message == NIM_DELETE ? TRUE : FALSE;
      },
      &calls);
  NOTIFYICONDATAA data = IconData(nullptr, 1, "tip");
  EXPECT_FALSE(Shell_NotifyIconA(NIM_ADD, &data));
  EXPECT_TRUE(Shell_NotifyIconA(NIM_DELETE, &data));
  W32_SetNotifyIconHook(nullptr, nullptr);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(W32_GetShownNotifyIcons(nullptr, 0), 0u);
}

TEST(Resources, IconsCursorsAndStockObjects) {
  EXPECT_NE(LoadIconA(nullptr, IDI_APPLICATION), nullptr);
  EXPECT_EQ(LoadIconA(nullptr, MAKEINTRESOURCEA(51)), nullptr);
  W32_RegisterIcon(nullptr, 51);
  HICON icon = LoadIconA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(51));
  EXPECT_NE(icon, nullptr);
  EXPECT_EQ(LoadIconA(nullptr, MAKEINTRESOURCEA(51)), icon);
  EXPECT_NE(LoadCursorA(nullptr, IDC_ARROW), nullptr);
  EXPECT_NE(GetStockObject(WHITE_BRUSH), nullptr);
  EXPECT_NE(GetStockObject(WHITE_BRUSH), GetStockObject(BLACK_BRUSH));
  EXPECT_EQ(GetStockObject(99), nullptr);
  POINT p = {5, 5};
  ASSERT_TRUE(GetCursorPos(&p));
  EXPECT_EQ(p.x, 0);
  EXPECT_EQ(p.y, 0);
  SetCursorPos(30, 40);
  ASSERT_TRUE(GetCursorPos(&p));
  EXPECT_EQ(p.x, 30);
  EXPECT_EQ(p.y, 40);
}

TEST(ErrorMode, SetErrorModeReturnsThePreviousMode) {
  UINT first = SetErrorMode(SEM_FAILCRITICALERRORS);
  EXPECT_EQ(SetErrorMode(first), static_cast<UINT>(SEM_FAILCRITICALERRORS));
}

}  // namespace
