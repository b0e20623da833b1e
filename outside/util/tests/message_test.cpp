// message_test.cpp: ShowResourceMessage through a MessageBoxA hook that plays the
// operator: the caption and formatted text as shown, the icon for the flag, the
// owner, a missing string and a text longer than its buffer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util.h"
#include "win32_linux.h"

namespace {

struct ShownBox {
  HWND owner;
  std::string text;
  std::string caption;
  UINT type;
};

const W32StringResource kStrings[] = {
    {1001, "Software Distribution Server Agent Launcher"},
    {1005, "Unable to access Site Database in %s"},
    {1011, "Shutdown in progress.  Waiting for all the Server Agent processes to complete..."},
    {7001, "%s"},
    {7002, "%d agents, %u slots, %s"},
};

class ResourceMessage : public ::testing::Test {
 protected:
  void SetUp() override {
    W32_RegisterStrings(nullptr, kStrings, sizeof(kStrings) / sizeof(kStrings[0]));
    W32_SetMessageBoxHook(&ResourceMessage::Record, this);
  }
  void TearDown() override { W32_SetMessageBoxHook(nullptr, nullptr); }

  static int Record(void* context, HWND owner, LPCSTR text, LPCSTR caption, UINT type) {
    auto* self = static_cast<ResourceMessage*>(context);
    self->shown_.push_back({owner, text, caption, type});
    return self->answer_;
  }

  std::vector<ShownBox> shown_;
  int answer_ = IDOK;
};

TEST_F(ResourceMessage, ShowsCaptionAndFormattedTextAsAnError) {
  answer_ = IDCANCEL;
  EXPECT_EQ(ShowResourceMessage(nullptr, 1, 1001, 1005, "/srv/dist/sites"), IDCANCEL);
  ASSERT_EQ(shown_.size(), 1u);
  EXPECT_EQ(shown_[0].caption, "Software Distribution Server Agent Launcher");
  EXPECT_EQ(shown_[0].text, "Unable to access Site Database in /srv/dist/sites");
  EXPECT_EQ(shown_[0].type & 0xF0u, static_cast<UINT>(MB_ICONSTOP));
  EXPECT_EQ(shown_[0].type & 0x0Fu, static_cast<UINT>(MB_OK));
  EXPECT_EQ(shown_[0].owner, nullptr);  // no window is active
}

TEST_F(ResourceMessage, FlagZeroIsAnInformationBox) {
  ShowResourceMessage(nullptr, 0, 1001, 1011);
  ASSERT_EQ(shown_.size(), 1u);
  EXPECT_EQ(shown_[0].text,
            "Shutdown in progress.  Waiting for all the Server Agent processes to complete...");
  EXPECT_EQ(shown_[0].type & 0xF0u, static_cast<UINT>(MB_ICONINFORMATION));
}

TEST_F(ResourceMessage, SeveralArgumentsOfSeveralTypes) {
  ShowResourceMessage(nullptr, 1, 1001, 7002, -3, 20u, "x");
  ASSERT_EQ(shown_.size(), 1u);
  EXPECT_EQ(shown_[0].text, "-3 agents, 20 slots, x");
}

// Caller data is an argument, never a format: conversions in it are shown as they are.
TEST_F(ResourceMessage, ArgumentsAreNeverTakenAsAFormat) {
  ShowResourceMessage(nullptr, 1, 1001, 1005, "/data/%s%n%x");
  ASSERT_EQ(shown_.size(), 1u);
  EXPECT_EQ(shown_[0].text, "Unable to access Site Database in /data/%s%n%x");
}

TEST_F(ResourceMessage, MissingStringsAreNamedByTheirIds) {
  ShowResourceMessage(nullptr, 1, 4040, 4242, "ignored");
  ASSERT_EQ(shown_.size(), 1u);
  EXPECT_EQ(shown_[0].caption, "[string 4040]");
  EXPECT_EQ(shown_[0].text, "[string 4242]");
}

TEST_F(ResourceMessage, LongTextIsCutOnACharacterBoundary) {
  // 1022 bytes and then a three-byte character: the 1023 bytes that fit would end in
  // the character's first byte, which must go.
  std::string argument = std::string(1022, 'a') + "\xE2\x82\xAC" + "tail";
  ShowResourceMessage(nullptr, 1, 1001, 7001, argument.c_str());
  ASSERT_EQ(shown_.size(), 1u);
  EXPECT_EQ(shown_[0].text, std::string(1022, 'a'));
}

TEST_F(ResourceMessage, OwnedByTheActiveWindow) {
  WNDCLASSA wc{};
  wc.lpfnWndProc = DefWindowProcA;
  wc.lpszClassName = "UtilMessageTestWindow";
  ASSERT_NE(RegisterClassA(&wc), 0);
  HWND window =
      CreateWindowExA(0, "UtilMessageTestWindow", "owner", WS_CAPTION | WS_SYSMENU, CW_USEDEFAULT,
                      CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(window, nullptr);
  SetActiveWindow(window);
  ASSERT_EQ(GetActiveWindow(), window);
  ShowResourceMessage(nullptr, 1, 1001, 1005, "x");
  DestroyWindow(window);
  UnregisterClassA("UtilMessageTestWindow", nullptr);
  ASSERT_EQ(shown_.size(), 1u);
  EXPECT_EQ(shown_[0].owner, window);
}

}  // namespace
