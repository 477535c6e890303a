#include "Application.h"

#include "Log.h"
#include "MainWindowView.h"

#include <QEvent>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QPointer>
#include <QWidget>
#include <QWindow>

#include <ctime>
#include <map>
#include <memory>
#include <string>

namespace {

// Each diagnostic category of the core becomes a Qt logging category of the same name, off until
// QT_LOGGING_RULES (or a rules file) turns it on, e.g. QT_LOGGING_RULES="korvanta.*=true".
const QLoggingCategory& QtCategory(std::string_view category) {
  static std::map<std::string, std::unique_ptr<QLoggingCategory>, std::less<>> categories;
  auto found = categories.find(category);
  if (found == categories.end()) {
    std::string name(category);
    // Qt keeps the name's pointer: the map's key string lives as long as the category.
    auto inserted = categories.emplace(std::move(name), nullptr).first;
    inserted->second = std::make_unique<QLoggingCategory>(inserted->first.c_str(), QtCriticalMsg);
    found = inserted;
  }
  return *found->second;
}

// Diagnostics are info messages of their category.
void LogThroughQt(std::string_view category, std::string_view message) {
  const QLoggingCategory& qtCategory = QtCategory(category);
  if (qtCategory.isInfoEnabled())
    QMessageLogger(nullptr, 0, nullptr, qtCategory.categoryName()).info("%.*s", static_cast<int>(message.size()),
                                                                        message.data());
}

// The step-by-step trace is its debug messages ("korvanta.http.debug=false" keeps just the reasons).
void TraceThroughQt(std::string_view category, std::string_view message) {
  const QLoggingCategory& qtCategory = QtCategory(category);
  if (qtCategory.isDebugEnabled())
    QMessageLogger(nullptr, 0, nullptr, qtCategory.categoryName()).debug("%.*s", static_cast<int>(message.size()),
                                                                         message.data());
}

// Notes in the log the first time the window system puts a box on screen. A box that is shown but
// never exposed keeps the program waiting in it unseen; the log then tells that apart from a box
// that was never shown.
class ExposureNote final : public QObject {
 public:
  explicit ExposureNote(QWindow* window) : window_(window) {
    if (!window_) return;
    if (window_->isExposed()) Note();
    window_->installEventFilter(this);
  }
  ~ExposureNote() override {
    if (window_) window_->removeEventFilter(this);
  }
  ExposureNote(const ExposureNote&) = delete;
  ExposureNote& operator=(const ExposureNote&) = delete;

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == window_ && event->type() == QEvent::Expose && window_->isExposed()) Note();
    return false;
  }

 private:
  void Note() {
    if (noted_) return;
    noted_ = true;
    korvanta::platform::Log(korvanta::platform::log::kUi, "error box on screen");
  }

  QPointer<QWindow> window_;
  bool noted_ = false;
};

}  // namespace

TApplication::TApplication(int& argc, char** argv) : QApplication(argc, argv) {
  korvanta::platform::InstallApplication(this);
  korvanta::platform::InstallLogSink(&LogThroughQt);
  korvanta::platform::InstallTraceSink(&TraceThroughQt);
}

TApplication::~TApplication() {
  korvanta::platform::InstallTraceSink(nullptr);
  korvanta::platform::InstallLogSink(nullptr);
  korvanta::platform::InstallApplication(nullptr);
}

TApplication* TApplication::Instance() { return dynamic_cast<TApplication*>(QCoreApplication::instance()); }

std::chrono::steady_clock::time_point TApplication::CoarseNow() {
  // steady_clock is CLOCK_MONOTONIC; the coarse reading is the same clock, so the two compare.
  timespec now{};
  if (::clock_gettime(CLOCK_MONOTONIC_COARSE, &now) != 0) return std::chrono::steady_clock::now();
  return std::chrono::steady_clock::time_point(std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec));
}

void TApplication::ProcessMessages() {
  // Repaints, deferred calls and anything a handler posted: no system call is needed for them.
  QCoreApplication::sendPostedEvents();
  // Input, timers and the window system's own events need a poll of its connection, a system call
  // that cost more than the whole rest of a 1025-byte block; at most once per millisecond,
  // read on the coarse clock (so in practice once per kernel tick, 1 to 4 ms), keeps the window
  // live well within a frame.
  const auto now = FClock();
  if (FLastWindowSystemPass && now - *FLastWindowSystemPass < kWindowSystemInterval) return;
  FLastWindowSystemPass = now;
  ++FWindowSystemPasses;
  QCoreApplication::processEvents(QEventLoop::AllEvents);
}

void TApplication::Terminate() {
  // exit() only tells the running loops to end: the main loop ends once control is back in it.
  FTerminated = true;
  QCoreApplication::exit(0);
}

korvanta::platform::WindowHandle TApplication::MainWindowHandle() {
  return FMainForm ? static_cast<korvanta::platform::WindowHandle>(FMainForm->winId()) : 0;
}

QString ExceptionMessageText(std::exception_ptr error) {
  return QString::fromStdU16String(korvanta::updater::ErrorMessageText(error));
}

void TApplication::ShowException(std::exception_ptr error) {
  const QString text = ExceptionMessageText(error);
  if (FPresenter) {
    FPresenter(text);
    return;
  }
  // A box is a transient of the main window: a window manager hides it with a minimised one, and
  // the program would wait in it unseen. The main window comes back first.
  if (FMainForm && FMainForm->isVisible() && FMainForm->isMinimized()) FMainForm->showNormal();
  QMessageBox box(QMessageBox::Critical, applicationDisplayName(), text, QMessageBox::Ok, FMainForm);
  // The text also as the box's icon name: what a task bar, an assistive tool or a test reads
  // from the window itself, without reading its pixels.
  box.setWindowIconText(text);
  box.show();
  box.raise();
  box.activateWindow();
  // The player's log says that a box waits for them, in which native window, and when it goes.
  QWindow* window = box.windowHandle();
  korvanta::platform::Log(korvanta::platform::log::kUi,
                          "error box shown (window 0x" +
                              QString::number(window ? window->winId() : 0, 16).toStdString() +
                              "): " + text.toStdString());
  const ExposureNote exposure(window);
  box.exec();
  korvanta::platform::Log(korvanta::platform::log::kUi, "error box closed");
}

bool TApplication::notify(QObject* receiver, QEvent* event) {
  try {
    return QApplication::notify(receiver, event);
  } catch (...) {
    ShowException(std::current_exception());
    return false;
  }
}
