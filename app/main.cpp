#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "app/post_big_file.h"
#include "support/dispatcher.h"

#ifdef CORVANE_HAVE_QT
int RunWindow(int argc, char** argv);
#endif

namespace {

corvane::TkfxMainLoop* gLoop = nullptr;

// Runs the program without a window: log lines on standard output, SIGINT/SIGTERM stop it cleanly.
int RunHeadless() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // every thread started from here inherits the mask

  corvane::TkfxMainLoop loop;
  gLoop = &loop;
  corvane::SetMainThreadDispatcher(&loop);
  int rc = 0;
  {
    corvane::THTTPPostBigFile app([](const std::string& line) {
      std::cout << line << std::endl;
    });
    app.LogProgress = true;
    try {
      app.btnStartServerClick();
    } catch (const std::exception& e) {
      loop.ProcessPending();
      std::cerr << "Could not start the server: " << e.what() << std::endl;
      rc = 1;
    }
    if (rc == 0) {
      std::thread waiter([&loop, set] {
        int sig = 0;
        sigwait(&set, &sig);
        loop.Quit();
      });
      loop.Run();
      app.btnStopServerClick();
      loop.ProcessPending();
      // The waiter may still be in sigwait when we quit for another reason; wake it.
      pthread_kill(waiter.native_handle(), SIGTERM);
      waiter.join();
    }
  }
  loop.ProcessPending();
  corvane::SetMainThreadDispatcher(nullptr);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  // Over a file-size limit, writes should fail (and the upload be refused) rather than kill the program.
  signal(SIGXFSZ, SIG_IGN);
  bool headless = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--headless") == 0) headless = true;
    else if (std::strcmp(argv[i], "--bind") == 0 && i + 1 < argc)
      corvane::THTTPPostBigFile::BindAddresses().push_back(argv[++i]);
    else if ((std::strcmp(argv[i], "--iocp") == 0 || std::strcmp(argv[i], "--epoll") == 0 ||
              std::strcmp(argv[i], "--uring") == 0) && i + 1 < argc) {
      auto& loops = corvane::THTTPPostBigFile::EventLoops();
      loops.Engine = std::strcmp(argv[i], "--uring") == 0 ? corvane::TkfxEventLoopEngine::eleIoUring
                                                          : corvane::TkfxEventLoopEngine::eleEpoll;
      loops.Threads = std::max(1, std::atoi(argv[++i]));
    }
  }
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if ((!display || !*display) && (!wayland || !*wayland)) headless = true;
#ifdef CORVANE_HAVE_QT
  if (!headless) return RunWindow(argc, argv);
#endif
  return RunHeadless();
}
