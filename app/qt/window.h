#pragma once
#include <QStringList>
#include <QWidget>
#include <memory>

class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QTimer;

namespace corvane {
class THTTPPostBigFile;
}

// The upload program's window: start/stop buttons, the log, the browser buttons, and a small
// status list of the uploads in flight and the files saved last.
class TFRMHTTPPostBigFile : public QWidget {
  Q_OBJECT

 public:
  explicit TFRMHTTPPostBigFile(QWidget* parent = nullptr);
  ~TFRMHTTPPostBigFile() override;

  // Starts the server through the Start button, as a user would.
  void FormCreate();

  QPushButton* btnStartServer = nullptr;
  QPushButton* btnStopServer = nullptr;
  QPlainTextEdit* memoLog = nullptr;
  QPushButton* btnChrome = nullptr;
  QPushButton* btnFirefox = nullptr;
  QListWidget* lstUploads = nullptr;

 private:
  void btnStartServerClick();
  void btnStopServerClick();
  void btnBrowserClick(const char* name);
  void AddLogLine(const std::string& line);
  void RefreshUploads();
  void ShowError(const QString& text);

  // KFX_TEST_SCRIPT: comma-separated steps, 500 ms apart, so end-to-end tests can drive the window
  // without a window manager: stop, start, wait, quit, until:FILE (wait for FILE to exist),
  // shot:PNG (grab the window), status:FILE (the status list), boxes:FILE (texts of open message boxes).
  // KFX_TEST_LOG: the memo's text is written there when the window goes, after the server's last line.
  void RunTestStep();
  void WriteTestLog();

  std::unique_ptr<corvane::THTTPPostBigFile> app_;
  QTimer* uploadsTimer_ = nullptr;
  QStringList shownUploads_;
  QStringList testSteps_;
  QString testLogPath_;
  int testWaited_ = 0;
};

int RunWindow(int argc, char** argv);
