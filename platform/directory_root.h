#pragma once
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "support/streams.h"

namespace corvane {

// A regular file found beneath a root: small ones as their bytes (shared with the cache), larger ones as a
// read-only stream the caller now owns.
struct TkfxRootFile {
  bool Found = false;
  std::shared_ptr<const std::string> Content;
  std::unique_ptr<TkfxHandleFileStream> Stream;
};

// Opens files beneath one directory for serving: nothing a request names (a "..", a symbolic link pointing out)
// leads outside it. The directory is looked up again at most once a second, so a root that is moved or replaced
// is followed without a path walk per request. Small files are kept in memory and served again while the file
// on disk is still the same one (device, inode, size and change times): one stat per file at most every
// kTrusted, so a change is served within that time. A file changed within kSettled is not kept: a change in the
// same tick of the file system's clock would leave its times as they were.
class TkfxDirectoryRoot {
 public:
  TkfxDirectoryRoot() = default;
  ~TkfxDirectoryRoot();
  TkfxDirectoryRoot(const TkfxDirectoryRoot&) = delete;
  TkfxDirectoryRoot& operator=(const TkfxDirectoryRoot&) = delete;

  // The file `relative` (no leading '/') beneath root; not found when it is missing, leads outside, or is not a
  // regular file (a FIFO is never opened for reading, which would block). Files up to smallLimit octets come as
  // Content. A read that fails throws as the stream's reads do. With cachedOnly, only a file kept in memory and
  // still the same on disk is found (one stat, no open or read): what a thread that must not wait may serve.
  // Safe from any thread.
  TkfxRootFile Open(const std::string& root, std::string_view relative, long long smallLimit, bool cachedOnly = false);

  static constexpr std::size_t kMaxCached = 256;  // small files kept at most (each at most smallLimit octets)
  static constexpr auto kTrusted = std::chrono::milliseconds(1);
  static constexpr auto kSettled = std::chrono::milliseconds(50);

 private:
  struct Dir;
  struct Cached {
    dev_t dev;
    ino_t ino;
    long long size;
    timespec mtime, ctime;
    std::shared_ptr<const std::string> content;
    std::chrono::steady_clock::time_point checked;  // last found the same on disk
  };
  std::shared_ptr<const Dir> DirFor(const std::string& root, std::chrono::steady_clock::time_point now);
  int OpenBeneath(const Dir& dir, const std::string& relative);

  std::mutex lock_;
  std::shared_ptr<const Dir> dir_;
  std::chrono::steady_clock::time_point checked_;
  struct PathHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, Cached, PathHash, std::equal_to<>> cache_;  // of dir_, by relative path
};

}  // namespace corvane
