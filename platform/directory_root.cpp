#include "platform/directory_root.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>

namespace corvane {

namespace {
constexpr auto kRecheck = std::chrono::seconds(1);

bool SameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// Changed so lately that a further change could still leave the same times (or in the future: a clock set back).
bool RecentlyChanged(const struct stat& st) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const auto ns = [](const timespec& t) { return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec; };
  const long long settled = std::chrono::nanoseconds(TkfxDirectoryRoot::kSettled).count();
  return ns(now) - ns(st.st_ctim) < settled;
}
}  // namespace

struct TkfxDirectoryRoot::Dir {
  std::string path;      // as configured
  std::string resolved;  // its real path, for the slow check
  dev_t dev = 0;
  ino_t ino = 0;
  int fd = -1;
  ~Dir() {
    if (fd >= 0) ::close(fd);
  }
};

TkfxDirectoryRoot::~TkfxDirectoryRoot() = default;

std::shared_ptr<const TkfxDirectoryRoot::Dir> TkfxDirectoryRoot::DirFor(const std::string& root,
                                                                        std::chrono::steady_clock::time_point now) {
  std::lock_guard<std::mutex> g(lock_);
  if (dir_ && dir_->path == root && now - checked_ < kRecheck) return dir_;
  checked_ = now;
  auto d = std::make_shared<Dir>();
  d->path = root;
  char real[PATH_MAX];
  struct stat st {};
  if (::realpath(root.c_str(), real) && ::stat(real, &st) == 0) {
    d->resolved = real;
    d->dev = st.st_dev;
    d->ino = st.st_ino;
  }
  // Still the same directory: the descriptor and what was read through it stay.
  if (dir_ && dir_->path == root && dir_->resolved == d->resolved && dir_->dev == d->dev && dir_->ino == d->ino &&
      dir_->fd >= 0)
    return dir_;
  if (!d->resolved.empty()) d->fd = ::open(real, O_PATH | O_DIRECTORY | O_CLOEXEC);
  dir_ = d;
  cache_.clear();
  return dir_;
}

int TkfxDirectoryRoot::OpenBeneath(const Dir& dir, const std::string& rel) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer; it changes nothing for files.
  constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  open_how how{};
  how.flags = kFlags;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  int fd = static_cast<int>(::syscall(SYS_openat2, dir.fd, rel.c_str(), &how, sizeof how));
  if (fd >= 0 || (errno != EXDEV && errno != ENOSYS)) return fd;
  // An absolute symbolic link, or a kernel without openat2: resolve it and check where it lands.
  const std::string path = dir.resolved + "/" + rel;
  char real[PATH_MAX];
  if (!::realpath(path.c_str(), real)) return -1;
  const std::string f(real);
  const std::string& r = dir.resolved;
  if (r != "/" && (f.size() <= r.size() || f.compare(0, r.size(), r) != 0 || f[r.size()] != '/')) return -1;
  return ::open(real, kFlags);
}

TkfxRootFile TkfxDirectoryRoot::Open(const std::string& root, std::string_view relative, long long smallLimit,
                                     bool cachedOnly) {
  TkfxRootFile out;
  const auto now = std::chrono::steady_clock::now();
  {
    // The common case under one lock and without a copy of the path: a kept file of the directory as last looked
    // up, found the same on disk a moment ago.
    std::lock_guard<std::mutex> g(lock_);
    if (dir_ && dir_->fd >= 0 && !relative.empty() && dir_->path == root && now - checked_ < kRecheck) {
      auto it = cache_.find(relative);
      if (it != cache_.end() && now - it->second.checked < kTrusted) {
        out.Found = true;
        out.Content = it->second.content;
        return out;
      }
    }
  }
  auto dir = DirFor(root, now);
  if (dir->fd < 0 || relative.empty()) return out;
  const std::string rel(relative);
  struct stat st {};
  {
    std::unique_lock<std::mutex> g(lock_);
    auto it = dir_ == dir ? cache_.find(rel) : cache_.end();
    if (it != cache_.end()) {
      if (now - it->second.checked < kTrusted) {
        out.Found = true;
        out.Content = it->second.content;
        return out;
      }
      Cached c = it->second;
      g.unlock();
      // The path may now lead elsewhere (renamed, replaced by a link): only the very file read before counts.
      if (::fstatat(dir->fd, rel.c_str(), &st, 0) == 0 && S_ISREG(st.st_mode) && st.st_dev == c.dev &&
          st.st_ino == c.ino && st.st_size == c.size && SameTime(st.st_mtim, c.mtime) && SameTime(st.st_ctim, c.ctime)) {
        g.lock();
        it = dir_ == dir ? cache_.find(rel) : cache_.end();
        if (it != cache_.end() && it->second.content == c.content) it->second.checked = now;
        out.Found = true;
        out.Content = std::move(c.content);
        return out;
      }
    }
  }
  if (cachedOnly) return out;
  const int fd = OpenBeneath(*dir, rel);
  if (fd < 0) return out;
  auto file = std::make_unique<TkfxHandleFileStream>(fd, dir->path + "/" + rel);
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return out;
  out.Found = true;
  if (st.st_size > smallLimit) {
    out.Stream = std::move(file);
    return out;
  }
  auto text = std::make_shared<std::string>(static_cast<std::size_t>(st.st_size), '\0');
  const std::size_t done = file->ReadAt(0, text->data(), text->size());
  const bool whole = done == text->size();
  text->resize(done);
  out.Content = text;
  // Kept only when read whole and settled (a file being written is read again next time).
  if (whole && !RecentlyChanged(st)) {
    std::lock_guard<std::mutex> g(lock_);
    if (dir_ == dir) {
      if (cache_.size() >= kMaxCached && !cache_.count(rel)) cache_.clear();
      cache_[rel] = Cached{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim, std::move(text), now};
    }
  }
  return out;
}

}  // namespace corvane
