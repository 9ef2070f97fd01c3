/*
 * Shows the upload server in a fixed-size window and lets an environment variable script its
 * buttons. Clicks go to the program object, whose log lines come back through the installed
 * dispatcher to the memo, while a 500 ms timer polls the tracker and rebuilds the status list when
 * its text has changed. The form creates its widgets before the program object and frees that
 * object before them, since log lines write to the memo. RunWindow keeps the dispatcher installed
 * for the form's whole life.
 */
#include "app/qt/window.h"

#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QFont>
#include <QListWidget>
#include <QLocale>
#include <QMessageBox>
#include <QMetaObject>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <exception>
#include <thread>

#include "app/post_big_file.h"
#include "support/dispatcher.h"

namespace {

// Hands worker-thread calls to the Qt event loop of the thread that created it.
class TQtMainThreadDispatcher : public corvane::IkfxMainThreadDispatcher {
 public:
  // Must be constructed on the thread that runs the Qt event loop, because the id taken here is
  // what IsMainThread compares with.
  TQtMainThreadDispatcher() : mainThread_(std::this_thread::get_id()) {}

  void Post(std::function<void()> fn) override {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) return;  // the event loop is gone: nothing could run the call
    QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
  }
  bool IsMainThread() const override { return std::this_thread::get_id() == mainThread_; }

 private:
  std::thread::id mainThread_;
};

// The C locale keeps the text the same whatever the user's language: 1536 bytes reads "1.5 KiB".
QString DataSize(double bytes) {
  return QLocale::c().formattedDataSize(static_cast<qint64>(bytes), 1, QLocale::DataSizeIecFormat);
}

QString FileLabel(const std::string& name) {
  return name.empty() ? QStringLiteral("(name not yet known)") : QString::fromStdString(name);
}

bool WriteTextFile(const QString& path, const QString& text) {
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text)) return false;
  return f.write(text.toUtf8()) >= 0;
}

QPushButton* MakeButton(QWidget* parent, const char* name, const QString& caption, int x, int y) {
  auto* b = new QPushButton(caption, parent);
  b->setObjectName(QString::fromLatin1(name));
  b->setGeometry(x, y, 75, 25);
  return b;
}

constexpr int kStepDelayMs = 500;
constexpr int kPollMs = 100;
// With one poll every 100 ms this allows 600 polls before an until step gives up.
constexpr int kUntilLimitMs = 60000;

}  // namespace

TFRMHTTPPostBigFile::TFRMHTTPPostBigFile(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("FRMHTTPPostBigFile"));
  setWindowTitle(QStringLiteral("Corvane - HTTP Post Big File"));
  QFont font(QStringLiteral("Tahoma"));
  font.setPixelSize(11);
  setFont(font);
  // The children sit at fixed coordinates with no layout, so they would not follow a change of
  // size.
  setFixedSize(635, 299);

  btnStartServer = MakeButton(this, "btnStartServer", tr("Start Server"), 16, 8);
  btnStopServer = MakeButton(this, "btnStopServer", tr("Stop Server"), 16, 55);
  btnChrome = MakeButton(this, "btnChrome", tr("Chrome"), 542, 8);
  btnFirefox = MakeButton(this, "btnFirefox", tr("Firefox"), 542, 55);

  memoLog = new QPlainTextEdit(this);
  memoLog->setObjectName(QStringLiteral("memoLog"));
  memoLog->setGeometry(16, 86, 601, 195);
  memoLog->setReadOnly(true);
  memoLog->setLineWrapMode(QPlainTextEdit::NoWrap);

  // Fills the gap between the two button columns; long paths are shortened in the middle.
  lstUploads = new QListWidget(this);
  lstUploads->setObjectName(QStringLiteral("lstUploads"));
  lstUploads->setGeometry(100, 8, 431, 72);
  lstUploads->setSelectionMode(QAbstractItemView::NoSelection);
  lstUploads->setFocusPolicy(Qt::NoFocus);
  lstUploads->setTextElideMode(Qt::ElideMiddle);
  lstUploads->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  lstUploads->setUniformItemSizes(true);

  connect(btnStartServer, &QPushButton::clicked, this, [this] { btnStartServerClick(); });
  connect(btnStopServer, &QPushButton::clicked, this, [this] { btnStopServerClick(); });
  connect(btnChrome, &QPushButton::clicked, this, [this] { btnBrowserClick("chrome"); });
  connect(btnFirefox, &QPushButton::clicked, this, [this] { btnBrowserClick("firefox"); });

  // Created after memoLog, because its log callback appends to that widget.
  app_ = std::make_unique<corvane::THTTPPostBigFile>([this](const std::string& line) { AddLogLine(line); });

  // Only the timer reads the tracker, so a busy transfer never waits for the window.
  uploadsTimer_ = new QTimer(this);
  uploadsTimer_->setInterval(500);
  connect(uploadsTimer_, &QTimer::timeout, this, [this] { RefreshUploads(); });
  uploadsTimer_->start();
  RefreshUploads();

  if (QScreen* s = screen()) {
    QRect area = s->availableGeometry();
    // Centres the window in the area left free by panels: with 1920 x 1080 available at 0,0 the
    // corner lands at 642,390, halves rounded down.
    move(area.x() + (area.width() - width()) / 2, area.y() + (area.height() - height()) / 2);
  }

  const QString script = qEnvironmentVariable("KFX_TEST_SCRIPT");
  if (!script.isEmpty()) testSteps_ = script.split(QLatin1Char(','), Qt::SkipEmptyParts);
  testLogPath_ = qEnvironmentVariable("KFX_TEST_LOG");
}

// The base destructor deletes the child widgets after this body, so memoLog is still there for the
// server's last lines and for WriteTestLog, which comes last in order to include them.
TFRMHTTPPostBigFile::~TFRMHTTPPostBigFile() {
  uploadsTimer_->stop();
  // Freeing the program object stops the server; its last line may still arrive while the memo exists.
  app_.reset();
  WriteTestLog();
}

// The first scripted step waits one delay after the click; later steps are each scheduled by the
// one before.
void TFRMHTTPPostBigFile::FormCreate() {
  btnStartServer->click();
  if (!testSteps_.isEmpty()) QTimer::singleShot(kStepDelayMs, this, [this] { RunTestStep(); });
}

void TFRMHTTPPostBigFile::btnStartServerClick() {
  try {
    app_->btnStartServerClick();
  } catch (const std::exception& e) {
    ShowError(tr("Could not start the server on port %1:\n%2")
                  .arg(corvane::THTTPPostBigFile::kPort)
                  .arg(QString::fromLocal8Bit(e.what())));
  }
  // Runs after success and failure alike, so the status line does not wait for the next timer
  // tick.
  RefreshUploads();
}

void TFRMHTTPPostBigFile::btnStopServerClick() {
  try {
    app_->btnStopServerClick();
  } catch (const std::exception& e) {
    ShowError(tr("Could not stop the server:\n%1").arg(QString::fromLocal8Bit(e.what())));
  }
  RefreshUploads();
}

void TFRMHTTPPostBigFile::btnBrowserClick(const char* name) {
  if (!corvane::OpenBrowser(name))
    ShowError(tr("No %1 browser was found. Open %2 in any browser.")
                  .arg(QString::fromLatin1(name), QString::fromStdString(corvane::UploadPageURL())));
}

void TFRMHTTPPostBigFile::AddLogLine(const std::string& line) {
  if (memoLog) memoLog->appendPlainText(QString::fromStdString(line));
}

// The window owns the box and the box deletes itself on closing, so no pointer is kept, and
// several can be open at once.
void TFRMHTTPPostBigFile::ShowError(const QString& text) {
  // Window-modal but not blocking: the event loop, and with it the log, keeps running.
  auto* box = new QMessageBox(QMessageBox::Critical, windowTitle(), text, QMessageBox::Ok, this);
  box->setObjectName(QStringLiteral("msgError"));
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->open();
}

void TFRMHTTPPostBigFile::RefreshUploads() {
  if (!app_) return;
  // The two lists are copied under separate locks, so an upload that finishes in between can
  // appear in both until the next refresh.
  const auto inFlight = app_->Uploads().InFlight();
  const auto completed = app_->Uploads().Completed();
  QStringList lines;
  if (!app_->WSServer().Active())
    lines << tr("Server stopped");
  else if (inFlight.empty())
    lines << tr("Listening on port %1, no upload in progress").arg(corvane::THTTPPostBigFile::kPort);
  else
    lines << tr("Listening on port %1, %2 upload(s) in progress")
                 .arg(corvane::THTTPPostBigFile::kPort)
                 .arg(inFlight.size());
  for (const auto& u : inFlight) {
    // The rate needs two progress reports; until then there is only the amount.
    if (u.Rate > 0)
      lines << tr("Receiving %1: %2 at %3/s").arg(FileLabel(u.FileName), DataSize(double(u.Received)), DataSize(u.Rate));
    else
      lines << tr("Receiving %1: %2 so far").arg(FileLabel(u.FileName), DataSize(double(u.Received)));
  }
  for (const auto& u : completed)
    lines << tr("Saved %1 (%2) as %3")
                 .arg(FileLabel(u.FileName), DataSize(double(u.Received)),
                      QFileInfo(QString::fromStdString(u.SavedPath)).absoluteFilePath());
  if (lines == shownUploads_) return;  // unchanged: keep the scroll position
  // Kept for the comparison at the next refresh and for the status step, which writes these lines
  // to a file.
  shownUploads_ = lines;
  lstUploads->clear();
  for (const QString& l : lines) {
    // Passing the list as parent appends the item and gives the list ownership, so clear() deletes
    // it.
    auto* item = new QListWidgetItem(l, lstUploads);
    item->setToolTip(l);
  }
}

// Runs the step at the front, removes it and schedules the next. An until step that is still
// waiting stays at the front and is entered again.
void TFRMHTTPPostBigFile::RunTestStep() {
  if (testSteps_.isEmpty()) return;
  const QString step = testSteps_.first();
  // Only the first colon splits, so "shot:/tmp/a:b.png" gives the verb "shot" and the path
  // "/tmp/a:b.png".
  const int colon = step.indexOf(QLatin1Char(':'));
  const QString verb = colon < 0 ? step : step.left(colon);
  const QString arg = colon < 0 ? QString() : step.mid(colon + 1);

  if (verb == QLatin1String("until")) {
    // Waits for the test to create a file, so it can act on the running window in between.
    if (!QFileInfo::exists(arg) && testWaited_ < kUntilLimitMs) {
      testWaited_ += kPollMs;
      QTimer::singleShot(kPollMs, this, [this] { RunTestStep(); });
      return;
    }
    // Reached when the file exists or the limit has passed; this second check tells the two apart.
    // Either way the script goes on.
    if (!QFileInfo::exists(arg)) qWarning("KFX_TEST_SCRIPT: gave up waiting for %s", qPrintable(arg));
    testWaited_ = 0;
  } else if (verb == QLatin1String("stop")) {
    btnStopServer->click();
  } else if (verb == QLatin1String("start")) {
    btnStartServer->click();
  } else if (verb == QLatin1String("shot")) {
    if (!grab().save(arg, "PNG")) qWarning("KFX_TEST_SCRIPT: could not save %s", qPrintable(arg));
  } else if (verb == QLatin1String("status")) {
    WriteTextFile(arg, shownUploads_.join(QLatin1Char('\n')) + QLatin1Char('\n'));
  } else if (verb == QLatin1String("boxes")) {
    QStringList texts;
    // A closed box can remain a child until its deferred deletion runs, so only visible ones
    // count.
    for (auto* box : findChildren<QMessageBox*>())
      if (box->isVisible()) texts << box->text();
    WriteTextFile(arg, texts.join(QLatin1Char('\n')) + QLatin1Char('\n'));
  } else if (verb == QLatin1String("quit")) {
    // Clearing the list leaves no step to run later, and the early return skips removeFirst, which
    // needs a non-empty list.
    testSteps_.clear();
    close();
    return;
  } else if (verb != QLatin1String("wait")) {
    qWarning("KFX_TEST_SCRIPT: unknown step %s", qPrintable(step));
  }
  testSteps_.removeFirst();
  if (!testSteps_.isEmpty()) QTimer::singleShot(kStepDelayMs, this, [this] { RunTestStep(); });
}

// Skipped when no log path was given. The text is taken from the memo itself, so the file holds
// what the window showed.
void TFRMHTTPPostBigFile::WriteTestLog() {
  if (testLogPath_.isEmpty() || !memoLog) return;
  if (!WriteTextFile(testLogPath_, memoLog->toPlainText() + QLatin1Char('\n')))
    qWarning("KFX_TEST_LOG: could not write %s", qPrintable(testLogPath_));
}

int RunWindow(int argc, char** argv) {
  QApplication qapp(argc, argv);
  QApplication::setApplicationName(QStringLiteral("kfxHTTPPostBigFile"));
  TQtMainThreadDispatcher dispatcher;
  // Installed before the first log line, so server threads hand their lines to the event loop.
  corvane::SetMainThreadDispatcher(&dispatcher);
  int rc = 0;
  {
    // The inner block destroys the form while qapp and the dispatcher still exist: its widgets
    // need the first, and the server's closing log lines the second.
    TFRMHTTPPostBigFile form;
    form.show();
    form.FormCreate();
    rc = qapp.exec();
  }
  // Cleared before the local dispatcher goes out of scope, so that no pointer to it stays behind.
  corvane::SetMainThreadDispatcher(nullptr);
  return rc;
}
