// The program's application object: the Qt application, the services the component calls
// (pending messages, the terminate request, the main window) and the standard error handler.
#pragma once

#include "Services.h"

#include <QApplication>

#include <chrono>
#include <cstdint>
#include <optional>
#include <exception>
#include <functional>

class QWidget;

class TApplication final : public QApplication, public korvanta::platform::IApplication {
 public:
  // Shows an error's text; the default is a message box. Tests replace it to read the text.
  using MessagePresenter = std::function<void(const QString& text)>;

  TApplication(int& argc, char** argv);
  ~TApplication() override;

  void setMainForm(QWidget* form) { FMainForm = form; }
  QWidget* MainForm() const { return FMainForm; }

  // IApplication. ProcessMessages runs after every received block: it delivers what the program
  // posted every time (no system call), and asks the window system at most once per millisecond
  // of its clock (the coarse monotonic one unless a test sets another),
  // so a transfer's cost per block does not depend on the window system's polling.
  void ProcessMessages() override;
  void Terminate() override;
  korvanta::platform::WindowHandle MainWindowHandle() override;
  bool Terminated() const { return FTerminated; }

  // The standard error handler: the error's text with a full stop appended, in a message box; the
  // program goes on.
  void ShowException(std::exception_ptr error);
  void setMessagePresenter(MessagePresenter presenter) { FPresenter = std::move(presenter); }

  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // Replaces the clock ProcessMessages paces the window system with (tests freeze it).
  void setClock(Clock clock) { FClock = std::move(clock); }
  // That clock's reading: cheap enough to take after every received block.
  std::chrono::steady_clock::time_point Now() const { return FClock(); }
  // How many times ProcessMessages asked the window system so far.
  std::uint64_t WindowSystemPasses() const { return FWindowSystemPasses; }
  static constexpr std::chrono::microseconds kWindowSystemInterval{1000};

  // No exception ever crosses Qt's own frames: one raised in an event handler ends up here.
  bool notify(QObject* receiver, QEvent* event) override;

  static TApplication* Instance();

 private:
  // The monotonic clock at the kernel's tick (a few ms): a quarter of the cost of the precise one,
  // read after every block, and fine enough for a pace of about a millisecond.
  static std::chrono::steady_clock::time_point CoarseNow();

  QWidget* FMainForm = nullptr;
  bool FTerminated = false;
  MessagePresenter FPresenter;
  Clock FClock = CoarseNow;
  std::optional<std::chrono::steady_clock::time_point> FLastWindowSystemPass;
  std::uint64_t FWindowSystemPasses = 0;
};

// The text the standard error handler shows for an error, full stop included.
QString ExceptionMessageText(std::exception_ptr error);
