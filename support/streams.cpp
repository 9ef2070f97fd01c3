#include "support/streams.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <vector>

#include "support/exceptions.h"

namespace corvane {

namespace {
// Reads errno when called, so call it straight after the failing call, before anything else can
// change errno.
std::string ErrText(const std::string& what, const std::string& name) {
  return what + " \"" + name + "\": " + std::strerror(errno);
}
}  // namespace

// Read may deliver less than asked, so this repeats until count is reached or Read returns 0. A
// short result means the end of the stream, not an error.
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

void TkfxLiveStream::Write(const void*, std::size_t) { throw EkfxStreamError("A live stream is read only"); }
void TkfxLiveStream::SetSize(std::int64_t) { throw EkfxStreamError("A live stream is read only"); }

// A negative count copies until the source ends; otherwise exactly count bytes are required. With
// count 300000 and full reads, the chunks are 262144 and 37856 bytes.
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
  // Whatever was read before the source ran out has already been written to this stream.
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
  // Seek may leave pos_ beyond the end; without this test the unsigned subtraction below would
  // wrap.
  if (pos_ >= data_.size()) return 0;
  std::size_t n = std::min(count, data_.size() - pos_);
  std::memcpy(buffer, data_.data() + pos_, n);
  pos_ += n;
  return n;
}

void TkfxMemoryStream::Write(const void* buffer, std::size_t count) {
  // Without this, an empty write beyond the end would still grow the data.
  if (count == 0) return;
  // Writing beyond the end fills the gap with zeros: size 10, position 15 and 5 bytes give size
  // 20, with bytes 10 to 14 zero.
  if (pos_ + count > data_.size()) data_.resize(pos_ + count);
  std::memcpy(data_.data() + pos_, buffer, count);
  pos_ += count;
}

std::int64_t TkfxMemoryStream::Seek(std::int64_t offset, TSeekOrigin origin) {
  std::int64_t base = origin == TSeekOrigin::soBeginning ? 0
                      : origin == TSeekOrigin::soCurrent ? static_cast<std::int64_t>(pos_)
                                                         : static_cast<std::int64_t>(data_.size());
  std::int64_t p = base + offset;
  // A target before the start becomes 0; one beyond the end is kept, and the data grows only on a
  // later write.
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
  // perms matters only when the call creates the file. With fmCreateExclusive an existing name is
  // an error.
  fd_ = ::open(fileName.c_str(), flags, perms);
  if (fd_ < 0) {
    throw EkfxStreamError(ErrText("Cannot open file", fileName));
  }
}

TkfxHandleFileStream::~TkfxHandleFileStream() { Close(); }

// May be called repeatedly, and ignores errors from close; use CloseChecked where a late write
// error must be noticed.
void TkfxHandleFileStream::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void TkfxHandleFileStream::CloseChecked() {
  if (fd_ < 0) return;
  int fd = fd_;
  // Cleared before closing, so that the destructor cannot close the same number again after a
  // throw, when it may already belong to another file.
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
    // A return of 0 sets no errno, so one is supplied for the message; simply retrying could loop
    // forever.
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

// pread takes its own offset, so the descriptor's position does not move. The result is short only
// at the end of the file.
std::size_t TkfxHandleFileStream::ReadAt(std::int64_t pos, void* buffer, std::size_t count) {
  auto* p = static_cast<char*>(buffer);
  std::size_t done = 0;
  while (done < count) {
    ssize_t n = ::pread(fd_, p + done, count - done, pos + static_cast<std::int64_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw EkfxStreamError(ErrText("Read error on", fileName_));
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

std::int64_t TkfxHandleFileStream::CopyFrom(TkfxStream& source, std::int64_t count) {
  auto* src = dynamic_cast<TkfxHandleFileStream*>(&source);
  if (!src) return TkfxStream::CopyFrom(source, count);
  // File to file: let the kernel move the bytes (no trip through user space, shared extents where the fs can).
  const std::int64_t pos = src->Position();
  // For a negative count the amount is settled here, so bytes appended to the source during the
  // copy are not included.
  const std::int64_t want = count >= 0 ? count : src->Size() - pos;
  std::int64_t copied = 0;
  std::vector<char> buf;
  // limit is a target for the running total in copied, not a chunk size, so each call resumes
  // where the previous step stopped.
  auto slowCopy = [&](std::int64_t limit) {
    if (buf.empty()) buf.resize(256 * 1024);
    while (copied < limit) {
      std::size_t n = src->ReadAt(pos + copied, buf.data(),
                                  static_cast<std::size_t>(std::min<std::int64_t>(limit - copied, buf.size())));
      if (n == 0) break;
      Write(buf.data(), n);
      copied += static_cast<std::int64_t>(n);
    }
  };
  // Bytes the source keeps in memory (see TkfxFileStream) go the ordinary way.
  while (copied < want && src->PhysicalOffset(pos + copied) < 0) {
    // One byte per pass, so the loop ends exactly where the file's bytes begin: with a head of 100
    // and pos 98, two passes lead to physical offset 0.
    std::int64_t before = copied;
    slowCopy(copied + 1);
    if (copied == before) break;
  }
  loff_t in = src->PhysicalOffset(pos + copied);
  bool kernel = in >= 0;
  while (kernel && copied < want) {
    // The kernel advances `in` and leaves the source descriptor's position alone; the null output
    // offset makes it write at, and advance, this descriptor's position.
    ssize_t n = ::copy_file_range(src->fd_, &in, fd_, nullptr, static_cast<std::size_t>(want - copied), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The kernel cannot serve this pair of files; slowCopy below carries on from copied.
      if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) break;
      throw EkfxStreamError(ErrText("Copy error on", fileName_));
    }
    if (n == 0) break;
    copied += n;
  }
  slowCopy(want);
  // Neither way of copying moved the source's position, so it is set here, before a short copy is
  // reported.
  src->SetPosition(pos + copied);
  if (count >= 0 && copied < count) throw EkfxStreamError("Stream read error");
  return copied;
}

// --- TkfxFileStream

void TkfxFileStream::SetSplitHead(const std::string& boundary) {
  // Splitting can only be requested while the position is 0 and no head is held; otherwise the
  // call does nothing.
  if (boundary.empty() || pos_ != 0 || !head_.empty()) return;
  split_ = true;
  decided_ = false;
  delimiter_ = "--" + boundary;
}

void TkfxFileStream::Decide() {
  // The data of the first part whose header names a file starts right after that header's blank line.
  std::size_t i = head_.find(delimiter_);
  while (i != std::string::npos) {
    std::size_t end = head_.find("\r\n\r\n", i + delimiter_.size());
    if (end == std::string::npos) break;
    std::string_view header(head_.data() + i, end - i);
    // A file input left empty (filename="") uploads no file: the next part may hold the one worth starting with.
    bool named = false;
    for (std::size_t k = 0; k + 9 <= header.size() && !named; ++k) {
      if (strncasecmp(header.data() + k, "filename=", 9) != 0) continue;
      const std::string_view value = header.substr(k + 9);
      named = !value.empty() && !value.starts_with("\"\"") && value.front() != ';' && value.front() != '\r';
    }
    if (named) {
      std::size_t split = end + 4;
      std::string rest = head_.substr(split);
      head_.resize(split);
      decided_ = true;
      if (!rest.empty()) PWriteAll(0, rest.data(), rest.size());
      return;
    }
    i = head_.find(delimiter_, end + 4);
  }
  if (head_.size() > kMaxHead) FlushHeadToFile();
}

void TkfxFileStream::FlushHeadToFile() {
  // No file part near the start: the file on disk simply holds the whole body.
  std::string all;
  // With the head empty, logical and physical offsets coincide, so pos_ stays valid unchanged.
  all.swap(head_);
  split_ = false;
  decided_ = true;
  if (!all.empty()) PWriteAll(0, all.data(), all.size());
}

void TkfxFileStream::SetPreallocate(std::int64_t expected) {
  prealloc_ = true;
  expected_ = expected;
}

void TkfxFileStream::Preallocate(std::int64_t physicalEnd) {
  constexpr std::int64_t kMinStep = 1 << 20, kMaxStep = 64 << 20;
  std::int64_t to = physicalEnd + std::clamp(physicalEnd, kMinStep, kMaxStep);
  if (expected_ >= 0) to = std::min(to, expected_);  // the file on disk never holds more than the body
  if (to <= allocatedTo_) return;
  if (::fallocate(fd_, FALLOC_FL_KEEP_SIZE, allocatedTo_, to - allocatedTo_) != 0) {
    prealloc_ = false;  // not supported here, or no room for a whole step: the writes themselves tell
    return;
  }
  allocatedTo_ = to;
}

void TkfxFileStream::PWriteAll(std::int64_t physical, const char* p, std::size_t n) {
  if (prealloc_ && physical + static_cast<std::int64_t>(n) > allocatedTo_)
    Preallocate(physical + static_cast<std::int64_t>(n));
  while (n > 0) {
    ssize_t w = ::pwrite(fd_, p, n, physical);
    if (w < 0) {
      if (errno == EINTR) continue;
      throw EkfxStreamError(ErrText("Write error on", fileName_));
    }
    if (w == 0) {
      errno = ENOSPC;
      throw EkfxStreamError(ErrText("Write error on", fileName_));
    }
    p += w;
    n -= static_cast<std::size_t>(w);
    physical += w;
  }
}

void TkfxFileStream::SetTap(std::unique_ptr<TkfxStreamTap> tap) {
  tap_ = Size() == 0 ? std::move(tap) : nullptr;
  tapped_ = 0;
}

TkfxStreamTap* TkfxFileStream::Tap() {
  if (tap_ && tapped_ != Size()) tap_.reset();
  return tap_.get();
}

void TkfxFileStream::Write(const void* buffer, std::size_t count) {
  if (count == 0) return;
  const char* p = static_cast<const char*>(buffer);
  const std::int64_t at = pos_;
  WriteStored(p, count);  // stored first: the tap sees only what the file holds
  if (!tap_) return;
  if (at != tapped_) {
    tap_.reset();
    return;
  }
  tap_->Written(p, count);
  tapped_ += static_cast<std::int64_t>(count);
}

void TkfxFileStream::WriteStored(const char* p, std::size_t count) {
  if (!decided_) {
    if (pos_ == static_cast<std::int64_t>(head_.size())) {
      head_.append(p, count);
      pos_ += static_cast<std::int64_t>(count);
      Decide();
      return;
    }
    FlushHeadToFile();  // not a plain sequential write: keep it simple
  }
  const auto headSize = static_cast<std::int64_t>(head_.size());
  if (pos_ < headSize) {
    std::size_t k = static_cast<std::size_t>(std::min<std::int64_t>(headSize - pos_, static_cast<std::int64_t>(count)));
    std::memcpy(head_.data() + pos_, p, k);
    p += k;
    count -= k;
    pos_ += static_cast<std::int64_t>(k);
  }
  if (count > 0) PWriteAll(pos_ - headSize, p, count);
  pos_ += static_cast<std::int64_t>(count);
}

std::size_t TkfxFileStream::ReadAt(std::int64_t pos, void* buffer, std::size_t count) {
  char* out = static_cast<char*>(buffer);
  const auto headSize = static_cast<std::int64_t>(head_.size());
  std::size_t done = 0;
  if (pos < headSize) {
    done = static_cast<std::size_t>(std::min<std::int64_t>(headSize - pos, static_cast<std::int64_t>(count)));
    std::memcpy(out, head_.data() + pos, done);
  }
  // Once the head has supplied its bytes, the offset works out as 0, the start of the file.
  if (done < count) done += TkfxHandleFileStream::ReadAt(pos + static_cast<std::int64_t>(done) - headSize, out + done, count - done);
  return done;
}

std::size_t TkfxFileStream::Read(void* buffer, std::size_t count) {
  std::size_t n = ReadAt(pos_, buffer, count);
  pos_ += static_cast<std::int64_t>(n);
  return n;
}

std::int64_t TkfxFileStream::Seek(std::int64_t offset, TSeekOrigin origin) {
  std::int64_t base = origin == TSeekOrigin::soBeginning ? 0 : origin == TSeekOrigin::soCurrent ? pos_ : Size();
  pos_ = std::max<std::int64_t>(0, base + offset);
  return pos_;
}

std::int64_t TkfxFileStream::Size() { return static_cast<std::int64_t>(head_.size()) + TkfxHandleFileStream::Size(); }

void TkfxFileStream::SetSize(std::int64_t size) {
  tap_.reset();
  if (!decided_) FlushHeadToFile();
  const auto headSize = static_cast<std::int64_t>(head_.size());
  if (size < headSize) {
    head_.resize(static_cast<std::size_t>(std::max<std::int64_t>(size, 0)));
    TkfxHandleFileStream::SetSize(0);
  } else {
    TkfxHandleFileStream::SetSize(size - headSize);
  }
}

// The inherited version writes at the descriptor's position, which this class does not maintain;
// the general loop goes through Read and Write, which use pos_.
std::int64_t TkfxFileStream::CopyFrom(TkfxStream& source, std::int64_t count) {
  return TkfxStream::CopyFrom(source, count);
}

// The -1 tells a file-to-file copy that the byte is in memory. With a head of 84, logical 83 gives
// -1 and 84 gives 0.
std::int64_t TkfxFileStream::PhysicalOffset(std::int64_t logical) const {
  const auto headSize = static_cast<std::int64_t>(head_.size());
  return logical < headSize ? -1 : logical - headSize;
}

void TkfxFileStream::DropReservation() {
  if (allocatedTo_ == 0 || fd_ < 0) return;
  prealloc_ = false;
  // Cutting a file to its own size frees the blocks past its end (a hole punched there is ignored by some file
  // systems).
  const std::int64_t end = TkfxHandleFileStream::Size();
  if (allocatedTo_ > end && ::ftruncate(fd_, end) != 0) throw EkfxStreamError(ErrText("Cannot truncate", fileName_));
  allocatedTo_ = 0;
}

void TkfxFileStream::KeepWholeBody() {
  DropReservation();  // the file stays: no space past its end with it
  if (!decided_) {
    FlushHeadToFile();
    return;
  }
  if (!split_ || head_.empty() || fd_ < 0) return;
  // The head goes in front of the data: a new file with both replaces the old one in one rename.
  const std::string whole = fileName_ + ".whole";
  TkfxHandleFileStream out(whole, TkfxFileMode::fmCreateExclusive, 0600);
  try {
    out.Write(head_.data(), head_.size());
    TkfxHandleFileStream data(fileName_, TkfxFileMode::fmOpenRead);
    out.CopyFrom(data);
    out.CloseChecked();
    if (::rename(whole.c_str(), fileName_.c_str()) != 0) throw EkfxStreamError(ErrText("Cannot rename", whole));
  } catch (...) {
    ::unlink(whole.c_str());
    throw;
  }
  const int fd = ::open(fileName_.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) throw EkfxStreamError(ErrText("Cannot open", fileName_));
  ::close(fd_);
  fd_ = fd;
  head_.clear();
  split_ = false;
}

bool TkfxFileStream::TryRenameRange(std::int64_t start, std::int64_t length, const std::string& target) {
  if (!split_ || !decided_ || head_.empty() || fd_ < 0 || start != static_cast<std::int64_t>(head_.size()) ||
      length < 0 || length > TkfxHandleFileStream::Size())
    return false;
  // Renamed first: a rename that fails (the target is a folder, say) must leave the body as it was.
  if (::rename(fileName_.c_str(), target.c_str()) != 0) return false;
  fileName_ = target;
  if (::ftruncate(fd_, length) != 0) throw EkfxStreamError(ErrText("Cannot truncate", fileName_));
  DropReservation();
  ::fchmod(fd_, 0644);
  head_.clear();
  split_ = false;
  return true;
}

}  // namespace corvane
