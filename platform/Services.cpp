/*
 * Holds the process-wide service pointers behind Application(), Shell(), Sleeper() and Clock().
 * Each starts at a default object defined here, except the shell, which starts null so that
 * Shell() falls back to SystemShell(). The Install functions swap a pointer and map null back to
 * the default, so every accessor has an object to return. It also splits a parameter string into
 * words the way a command line is split.
 */
#include "Services.h"

#include <chrono>
#include <thread>

namespace korvanta::platform {
namespace {

class NullApplication final : public IApplication {
 public:
  void ProcessMessages() override {}
  void Terminate() override {}
  // Zero stands for no main window.
  WindowHandle MainWindowHandle() override { return 0; }
};

class RealSleeper final : public ISleeper {
 public:
  void Sleep(unsigned milliseconds) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
  }
};

class RealClock final : public IClock {
 public:
  std::int64_t WallClockNs() override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
};

NullApplication gNullApplication;
RealSleeper gRealSleeper;
RealClock gRealClock;

IApplication* gApplication = &gNullApplication;
IShell* gShell = nullptr;  // none installed: the system's
ISleeper* gSleeper = &gRealSleeper;
IClock* gClock = &gRealClock;

}  // namespace

IApplication& Application() { return *gApplication; }
IShell& Shell() { return gShell ? *gShell : SystemShell(); }
ISleeper& Sleeper() { return *gSleeper; }
IClock& Clock() { return *gClock; }

void InstallApplication(IApplication* application) {
  gApplication = application ? application : &gNullApplication;
}
// Null leaves gShell empty, which Shell() resolves to SystemShell() on each call.
void InstallShell(IShell* shell) { gShell = shell; }
void InstallSleeper(ISleeper* sleeper) { gSleeper = sleeper ? sleeper : &gRealSleeper; }
void InstallClock(IClock* clock) { gClock = clock ? clock : &gRealClock; }

// Quotes toggle grouping and are dropped, with no escape character: a "b c" "" gives "a", "b c"
// and an empty word, and ab"c d"e gives "abc de".
std::vector<std::u16string> SplitCommandLine(const std::u16string& parameters) {
  std::vector<std::u16string> words;
  std::u16string word;
  bool inWord = false;
  bool quoted = false;
  for (char16_t c : parameters) {
    if (c == u'"') {
      quoted = !quoted;
      inWord = true;  // "" is an empty word
    } else if (!quoted && (c == u' ' || c == u'\t')) {
      if (inWord) words.push_back(std::move(word));
      // The moved-from word is in an unspecified state, so it is cleared before the next word
      // collects into it.
      word.clear();
      inWord = false;
    } else {
      word.push_back(c);
      inWord = true;
    }
  }
  if (inWord) words.push_back(std::move(word));
  return words;
}

}  // namespace korvanta::platform
