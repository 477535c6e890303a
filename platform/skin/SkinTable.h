// The built-in skin's colours and metrics, without a toolkit: the Qt skin and the Win32 window both
// draw from this table, so the two views cannot drift apart.
#pragma once

#include <cstdint>

namespace korvanta::platform::skin {

struct Colour {
  std::uint8_t r, g, b;
  std::uint8_t a = 255;
};

// A colour at a fraction (0 to 1) of a gradient's length.
struct Stop {
  double at;
  Colour colour;
};

// The application as a whole (the dark palette) and its font.
inline constexpr Colour kWindow{0x1a, 0x1e, 0x26};
inline constexpr Colour kText{0xee, 0xf1, 0xf5};
inline constexpr Colour kBase{0x0c, 0x0e, 0x12};
inline constexpr Colour kButton{0x2a, 0x30, 0x3c};
inline constexpr Colour kDisabledText{0x6a, 0x72, 0x80};
inline constexpr Colour kAccent{0xf0, 0x9a, 0x1e};
inline constexpr int kFontPixels = 11;

// The client panel: a vertical shade from top to bottom.
inline constexpr Colour kPanelTop{0x1f, 0x25, 0x30};
inline constexpr Colour kPanelBottom{0x12, 0x15, 0x1d};

// Fixed captions, and the facts an update run fills in (brighter).
inline constexpr Colour kCaptionText{0x8d, 0x98, 0xa8};
inline constexpr Colour kFactText = kText;

// The title bar: a vertical shade, the accent as its bottom line, its caption bold.
inline constexpr Colour kTitleTop{0x22, 0x28, 0x34};
inline constexpr Colour kTitleBottom{0x14, 0x17, 0x1d};
inline constexpr Colour kTitleAccent = kAccent;
inline constexpr Colour kTitleCaption = kText;
inline constexpr Colour kCommandText{0xc3, 0xcb, 0xd6};
inline constexpr Colour kCommandHoverText{0xff, 0xc2, 0x66};
inline constexpr Colour kCommandHover{240, 154, 30, 40};
inline constexpr Colour kCommandPressed{240, 154, 30, 80};
inline constexpr int kTitleBarHeight = 24;
inline constexpr int kTitleCaptionIndent = 8;
inline constexpr int kCommandPadding = 8;  // blank space left and right of a command's text
inline constexpr int kMinimiseWidth = 26;

// The web link.
inline constexpr Colour kLink{0xff, 0xb2, 0x3f};
inline constexpr Colour kLinkHover{0xff, 0xd0, 0x89};

// The gradient bar (the status line): a frame line round a dark track; the fill runs from the start
// colour to the end colour across the whole track, with a gloss over it; the caption bold, shadowed.
inline constexpr Colour kBarTrack = kBase;
inline constexpr Colour kBarFrame{0x3a, 0x42, 0x52};
inline constexpr Colour kBarFillStart{0x8f, 0x41, 0x00};
inline constexpr Colour kBarFillEnd{0xf5, 0x9a, 0x1c};
inline constexpr Colour kBarCaption{0xff, 0xff, 0xff};
inline constexpr Colour kBarCaptionShadow{0, 0, 0, 210};
inline constexpr Stop kBarGloss[] = {
    {0.0, {255, 255, 255, 70}}, {0.5, {255, 255, 255, 15}}, {0.51, {0, 0, 0, 0}}, {1.0, {0, 0, 0, 40}}};

// The plain bar (the install): a dark track between two lines, the chunk an amber gradient with a
// bevel at its middle.
inline constexpr Colour kPlainTrack = kBase;
inline constexpr Colour kPlainLine{0x2c, 0x33, 0x40};
inline constexpr Stop kPlainChunk[] = {{0.0, {0xf5, 0xb0, 0x4a}},
                                       {0.5, {0xe0, 0x8a, 0x14}},
                                       {0.51, {0xc8, 0x75, 0x10}},
                                       {1.0, {0xa3, 0x5c, 0x06}}};
inline constexpr Colour kPlainText = kText;

// Dialogs, message boxes and tooltips.
inline constexpr Colour kDialogBackground = kWindow;
inline constexpr Colour kDialogBorder = kBarFrame;
inline constexpr Colour kDialogText = kCaptionText;
inline constexpr Colour kMessageText = kText;
inline constexpr Colour kDialogButtonTop{0x2d, 0x34, 0x41};
inline constexpr Colour kDialogButtonBottom{0x22, 0x28, 0x33};
inline constexpr Colour kDialogButtonBorder{0x3f, 0x48, 0x58};
inline constexpr Colour kDialogButtonHover = kAccent;
inline constexpr Colour kDialogButtonPressed = kWindow;
inline constexpr Colour kDialogButtonDefault{0xc8, 0x7c, 0x12};

}  // namespace korvanta::platform::skin
