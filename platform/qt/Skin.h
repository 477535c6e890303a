// The program's one built-in skin: a dark look with an amber accent, kept small enough for the
// 327-pixel window. Applied once to the whole application.
#pragma once

#include <QString>

class QApplication;

namespace korvanta::platform::qt {

// Dynamic property that picks a look for a plain widget: "panel" for the window's client panel,
// "fact" for labels whose text comes from an update run (shown brighter than fixed captions).
inline constexpr char kSkinRole[] = "skinRole";

// The style sheet the skin gives message boxes, dialogs and tooltips (each on itself alone); it
// needs no file at run time.
QString BuiltInSkin();

// The skin's style (Fusion, with the skin's colours, fonts and progress bar set on each widget as
// it is first polished), a matching dark palette and the skin's font for the whole application.
void ApplySkin(QApplication& app);

}  // namespace korvanta::platform::qt
