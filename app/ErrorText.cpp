/*
 * Rethrows the error to pick its text: a platform error's own message, a standard exception's
 * UTF-8 text converted, or a fixed fallback for anything else.
 */
#include "Errors.h"
#include "MainWindowView.h"
#include "Text.h"

namespace korvanta::updater {

std::u16string ErrorMessageText(std::exception_ptr error) {
  std::u16string text;
  try {
    std::rethrow_exception(error);
  } catch (const platform::EPlatformError& e) {
    text = e.Message();
  } catch (const std::exception& e) {
    text = platform::FromUtf8(e.what());
  } catch (...) {
    text = u"Unknown error";
  }
  // The full stop is appended in every case, so a message already ending in one shows two.
  return text + u'.';
}

}  // namespace korvanta::updater
