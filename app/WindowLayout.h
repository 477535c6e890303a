// The Updater window's controls: where each sits on the client panel and what it reads before the
// first update run. No toolkit: every view of the window builds itself from this table.
#pragma once

#include <string_view>

namespace korvanta::updater::layout {

struct Rect {
  int left, top, width, height;
};

inline constexpr std::string_view kCaption = "Korvanta Updater";
inline constexpr std::string_view kUpdateCommand = "Check  Update";  // two blanks, as the player knows it
inline constexpr std::string_view kExitCommand = "Exit";
inline constexpr std::string_view kPressCheckUpdate = "Press 'Check Update' button on top";

inline constexpr int kClientWidth = 327;
inline constexpr int kClientHeight = 167;
inline constexpr int kLeft = 357;  // the window's place on the screen
inline constexpr int kTop = 283;
// The panel is two pixels taller than the client area, as designed, and is clipped.
inline constexpr Rect kPanel{0, 0, 327, 169};

// The facts an update run fills in; the other labels keep their text.
enum class Fact { None, Author, Email, YourVersion, WebVersion };

struct Label {
  const char* name;  // the control's name
  int left, top;     // a label sizes itself to its text
  std::string_view text;
  Fact fact;
};

inline constexpr Label kLabels[] = {
    {"Label4", 40, 24, "Created by:", Fact::None},
    {"lbl_Author", 117, 24, "The Korvanta Team", Fact::Author},
    {"Label1", 24, 40, "Manual updates:", Fact::None},
    {"Label2", 40, 56, "Your version:", Fact::None},
    {"lbl_YourVersion", 118, 54, kPressCheckUpdate, Fact::YourVersion},
    {"Label3", 32, 72, "Latest version:", Fact::None},
    {"lbl_WebVersion", 117, 72, kPressCheckUpdate, Fact::WebVersion},
    {"Label5", 53, 88, "Extra info:", Fact::None},
    {"lbl_Email", 117, 88, "Info", Fact::Email},
};

inline constexpr Label kWebLink{"korvantaweb", 117, 40, "Web link", Fact::None};

// The install's bar: smooth, range 1 to 100, at 1 before the first install.
inline constexpr Rect kInstallBar{-2, 114, 329, 24};
inline constexpr int kInstallBarMin = 1;
inline constexpr int kInstallBarMax = 100;
// The status line and the transfers' bar: range 0 to 100, at 0 before the first transfer.
inline constexpr Rect kDownloadBar{0, 144, 327, 25};
inline constexpr int kDownloadBarMin = 0;
inline constexpr int kDownloadBarMax = 100;

}  // namespace korvanta::updater::layout
