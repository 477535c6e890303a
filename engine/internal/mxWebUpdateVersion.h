// Conversions behind the version forms; internal to the component, open to its tests. The rule
// itself and the value of a dotted part are public (mxWebUpdate.h).
#pragma once

#include <optional>
#include <string_view>

namespace mxVersion {

// A decimal number with "." as the separator and an optional exponent; nothing else may follow.
// None when the text is not such a number or lies beyond the range of a double.
std::optional<double> TextToNumber(std::u16string_view text);

}  // namespace mxVersion
