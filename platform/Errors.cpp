/*
 * Builds the platform errors: each keeps its UTF-16 message and passes runtime_error the UTF-8
 * form, and an I/O error given only a code takes its text from InOutErrorText.
 */
#include "Errors.h"

#include "Text.h"

#include <cerrno>

namespace korvanta::platform {

EPlatformError::EPlatformError(std::u16string message)
    : std::runtime_error(ToUtf8(message)), message_(std::move(message)) {}

EInOutError::EInOutError(int errorCode) : EPlatformError(InOutErrorText(errorCode)), errorCode_(errorCode) {}

EInOutError::EInOutError(int errorCode, std::u16string text) : EPlatformError(std::move(text)), errorCode_(errorCode) {}

std::u16string InOutErrorText(int errorCode) {
  switch (errorCode) {
    case ENOENT:
    case ENOTDIR: return u"File not found";
    case EACCES:
    case EPERM: return u"File access denied";
    // Any other code shows as its number, e.g. 28 gives "I/O error 28".
    default: return u"I/O error " + FromUtf8(std::to_string(errorCode));
  }
}

}  // namespace korvanta::platform
