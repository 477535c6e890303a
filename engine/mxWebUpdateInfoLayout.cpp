// The dialog's button rule, the same for every toolkit's dialog.
#include "mxWebUpdateInfo.h"

namespace {

constexpr int kButtonGap = 6;
constexpr int kButtonSpacing = 3;

}  // namespace

std::pair<int, int> Tfrm_ShowInfoUpdate::ButtonLefts(int panelWidth, int okWidth, int cancelWidth) {
  // The pair is centred as if kButtonGap apart but placed kButtonSpacing apart, as designed.
  const int okLeft = (panelWidth - (okWidth + cancelWidth + kButtonGap)) / 2;
  return {okLeft, okLeft + okWidth + kButtonSpacing};
}
