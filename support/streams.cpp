#include "support/streams.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <vector>

#include "support/exceptions.h"

namespace corvane {

namespace {
std::string ErrText(const std::string& what, const std::string& name) {
  return what + " \"" + name + "\": " + std::strerror(errno);
}
}  // namespace

std::size_t TkfxStream::ReadFully(void* buffer, std::size_t count) {
  auto* p = static_cast<char*>(buffer);
  std::size_t done = 0;
  while (done < count) {
    std::size_t n = Read(p + done, count - done);
    if (n == 0) break;
    done += n;
  }
  return done;
}

std::int64_t TkfxStream::CopyFrom(TkfxStream& source, std::int64_t count) {
  std::vector<char> buf(256 * 1024);
  std::int64_t copied = 0;
  while (count < 0 || copied < count) {
    std::size_t want = buf.size();
    if (count >= 0) want = static_cast<std::size_t>(std::min<std::int64_t>(want, count - copied));
    std::size_t n = source.Read(buf.data(), want);
    if (n == 0) break;
    Write(buf.data(), n);
    copied += static_cast<std::int64_t>(n);
  }
  if (count >= 0 && copied < count) throw EkfxStreamError("Stream read error");
  return copied;
}

std::string TkfxStream::ReadAllText() {
  std::string out;
  char buf[65536];
  for (;;) {
    std::size_t n = Read(buf, sizeof buf);
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

std::size_t TkfxMemoryStream::Read(void* buffer, std::size_t count) {
  if (pos_ >= data_.size()) return 0;
  std::size_t n = std::min(count, data_.size() - pos_);
  std::memcpy(buffer, data_.data() + pos_, n);
  pos_ += n;
  return n;
}

void TkfxMemoryStream::Write(const void* buffer, std::size_t count) {
  if (count == 0) return;
  if (pos_ + count > data_.size()) data_.resize(pos_ + count);
  std::memcpy(data_.data() + pos_, buffer, count);
  pos_ += count;
}

std::int64_t TkfxMemoryStream::Seek(std::int64_t offset, TSeekOrigin origin) {
  std::int64_t base = origin == TSeekOrigin::soBeginning ? 0
                      : origin == TSeekOrigin::soCurrent ? static_cast<std::int64_t>(pos_)
                                                         : static_cast<std::int64_t>(data_.size());
  std::int64_t p = base + offset;
  if (p < 0) p = 0;
  pos_ = static_cast<std::size_t>(p);
  return p;
}

void TkfxMemoryStream::SetSize(std::int64_t size) {
  data_.resize(static_cast<std::size_t>(std::max<std::int64_t>(size, 0)));
  if (pos_ > data_.size()) pos_ = data_.size();
}

TkfxHandleFileStream::TkfxHandleFileStream(const std::string& fileName, TkfxFileMode mode, unsigned perms)
    : fileName_(fileName) {
  int flags = O_CLOEXEC;
  switch (mode) {
    case TkfxFileMode::fmOpenRead: flags |= O_RDONLY; break;
    case TkfxFileMode::fmOpenReadWrite: flags |= O_RDWR; break;
    case TkfxFileMode::fmCreate: flags |= O_RDWR | O_CREAT | O_TRUNC; break;
    case TkfxFileMode::fmCreateExclusive: flags |= O_RDWR | O_CREAT | O_EXCL; break;
  }
  fd_ = ::open(fileName.c_str(), flags, perms);
  if (fd_ < 0) {
    throw EkfxStreamError(ErrText("Cannot open file", fileName));
  }
}

TkfxHandleFileStream::~TkfxHandleFileStream() { Close(); }

void TkfxHandleFileStream::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void TkfxHandleFileStream::CloseChecked() {
  if (fd_ < 0) return;
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0 && errno != EINTR) throw EkfxStreamError(ErrText("Close error on", fileName_));
}

std::size_t TkfxHandleFileStream::Read(void* buffer, std::size_t count) {
  for (;;) {
    ssize_t n = ::read(fd_, buffer, count);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) throw EkfxStreamError(ErrText("Read error on", fileName_));
  }
}

void TkfxHandleFileStream::Write(const void* buffer, std::size_t count) {
  const char* p = static_cast<const char*>(buffer);
  while (count > 0) {
    ssize_t n = ::write(fd_, p, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw EkfxStreamError(ErrText("Write error on", fileName_));
    }
    if (n == 0) {
      errno = ENOSPC;
      throw EkfxStreamError(ErrText("Write error on", fileName_));
    }
    p += n;
    count -= static_cast<std::size_t>(n);
  }
}

std::int64_t TkfxHandleFileStream::Seek(std::int64_t offset, TSeekOrigin origin) {
  int whence = origin == TSeekOrigin::soBeginning ? SEEK_SET : origin == TSeekOrigin::soCurrent ? SEEK_CUR : SEEK_END;
  off_t r = ::lseek(fd_, offset, whence);
  if (r < 0) throw EkfxStreamError(ErrText("Seek error on", fileName_));
  return r;
}

std::int64_t TkfxHandleFileStream::Size() {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) throw EkfxStreamError(ErrText("Cannot stat", fileName_));
  return st.st_size;
}

void TkfxHandleFileStream::SetSize(std::int64_t size) {
  if (::ftruncate(fd_, size) != 0) throw EkfxStreamError(ErrText("Cannot resize", fileName_));
}

std::int64_t TkfxHandleFileStream::CopyFrom(TkfxStream& source, std::int64_t count) {
  // File to file: let the kernel move the bytes (no trip through user space, reflinks where the fs can).
  if (auto* src = dynamic_cast<TkfxHandleFileStream*>(&source)) {
    std::int64_t want = count >= 0 ? count : src->Size() - src->Position();
    std::int64_t copied = 0;
    while (copied < want) {
      ssize_t n = ::copy_file_range(src->fd_, nullptr, fd_, nullptr, static_cast<std::size_t>(want - copied), 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (copied == 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) break;
        throw EkfxStreamError(ErrText("Copy error on", fileName_));
      }
      if (n == 0) break;
      copied += n;
    }
    if (copied == want) return copied;
    if (copied > 0) throw EkfxStreamError("Stream read error");
  }
  return TkfxStream::CopyFrom(source, count);
}

}  // namespace corvane
