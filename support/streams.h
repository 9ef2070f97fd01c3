#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace corvane {

enum class TSeekOrigin { soBeginning, soCurrent, soEnd };

// Byte stream used for request bodies, response contents and uploads.
// Write either stores every byte or throws EkfxStreamError: a short write is never silent.
class TkfxStream {
 public:
  virtual ~TkfxStream() = default;
  virtual std::size_t Read(void* buffer, std::size_t count) = 0;
  virtual void Write(const void* buffer, std::size_t count) = 0;
  virtual std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) = 0;
  virtual std::int64_t Size() = 0;
  virtual void SetSize(std::int64_t size) = 0;

  std::int64_t Position() { return Seek(0, TSeekOrigin::soCurrent); }
  void SetPosition(std::int64_t pos) { Seek(pos, TSeekOrigin::soBeginning); }
  void Write(std::string_view s) { Write(s.data(), s.size()); }
  // Reads until count bytes arrived or the end; returns what was read.
  std::size_t ReadFully(void* buffer, std::size_t count);
  // Copies count bytes (all remaining when count < 0) from source's position; returns bytes copied.
  virtual std::int64_t CopyFrom(TkfxStream& source, std::int64_t count = -1);
  std::string ReadAllText();  // from the current position to the end
};

// A body that arrives while it is being sent (a forwarded answer): Size() is -1 until its length is known, Read
// waits for octets (0 at the end; throws EkfxException when the body breaks off), and a writer that must not wait
// (an event loop) takes what has come with ReadAvailable and is called back when there is more.
class TkfxLiveStream : public TkfxStream {
 public:
  enum class TAvailable { avData, avNotYet, avEnd, avFailed };
  // Up to count octets of what has arrived, without waiting. avNotYet arms the callback: it runs once, on the
  // producer's thread, when octets or the end come.
  virtual TAvailable ReadAvailable(void* buffer, std::size_t count, std::size_t& got) = 0;
  virtual void SetOnAvailable(std::function<void()> fn) = 0;
  // It is read once, front to back: writing and resizing throw EkfxStreamError.
  void Write(const void*, std::size_t) override;
  using TkfxStream::Write;
  void SetSize(std::int64_t) override;
};

class TkfxMemoryStream : public TkfxStream {
 public:
  TkfxMemoryStream() = default;
  explicit TkfxMemoryStream(std::string data) : data_(std::move(data)) {}
  std::size_t Read(void* buffer, std::size_t count) override;
  void Write(const void* buffer, std::size_t count) override;
  using TkfxStream::Write;
  std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;
  std::int64_t Size() override { return static_cast<std::int64_t>(data_.size()); }
  void SetSize(std::int64_t size) override;
  const std::string& DataString() const { return data_; }
  std::string& DataString() { return data_; }
  void Clear() { data_.clear(); pos_ = 0; }

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

// Text wrapped as a stream (answers built from strings).
class TkfxStringStream : public TkfxMemoryStream {
 public:
  explicit TkfxStringStream(std::string text) : TkfxMemoryStream(std::move(text)) {}
};

enum class TkfxFileMode { fmOpenRead, fmOpenReadWrite, fmCreate, fmCreateExclusive };

// A stream over a file descriptor; the descriptor is exposed so copies can stay in the kernel.
class TkfxHandleFileStream : public TkfxStream {
 public:
  TkfxHandleFileStream(const std::string& fileName, TkfxFileMode mode, unsigned perms = 0644);
  // Takes over a descriptor opened elsewhere (it is closed with the stream); fileName names it in errors.
  TkfxHandleFileStream(int fd, std::string fileName) : fd_(fd), fileName_(std::move(fileName)) {}
  ~TkfxHandleFileStream() override;
  TkfxHandleFileStream(const TkfxHandleFileStream&) = delete;
  TkfxHandleFileStream& operator=(const TkfxHandleFileStream&) = delete;

  std::size_t Read(void* buffer, std::size_t count) override;
  void Write(const void* buffer, std::size_t count) override;
  using TkfxStream::Write;
  std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;
  std::int64_t Size() override;
  void SetSize(std::int64_t size) override;
  std::int64_t CopyFrom(TkfxStream& source, std::int64_t count = -1) override;
  // Reads at a position without moving the stream.
  virtual std::size_t ReadAt(std::int64_t pos, void* buffer, std::size_t count);
  // Where a stream position lies in the file on disk.
  virtual std::int64_t PhysicalOffset(std::int64_t logical) const { return logical; }

  int Handle() const { return fd_; }
  const std::string& FileName() const { return fileName_; }
  // Closing can report a late write error (quota, network file systems); Close ignores it, CloseChecked throws.
  void Close();
  void CloseChecked();

 protected:
  int fd_ = -1;
  std::string fileName_;
};

// Sees the bytes written to a stream, in order, as they are stored: a decoder that learns a body's layout while it
// arrives, so that nothing has to read the body back.
class TkfxStreamTap {
 public:
  virtual ~TkfxStreamTap() = default;
  virtual void Written(const char* p, std::size_t n) = 0;
};

// Temporary request-body files are this exact class, so the end-of-request step can tell them apart.
//
// With SplitHead on, the bytes up to the data of the first uploaded file (the multipart preamble and part
// headers, at most kMaxHead) are kept in memory and the file on disk starts with that file's data. The
// stream still reads, seeks and sizes as the whole body; but the extracted file can then become the body
// file itself (TryRenameRange), with no copy of its bytes.
class TkfxFileStream : public TkfxHandleFileStream {
 public:
  using TkfxHandleFileStream::TkfxHandleFileStream;
  static constexpr std::size_t kMaxHead = 64 * 1024;

  // Call before the first Write; boundary is the multipart boundary of the body.
  void SetSplitHead(const std::string& boundary);

  std::size_t Read(void* buffer, std::size_t count) override;
  void Write(const void* buffer, std::size_t count) override;
  using TkfxStream::Write;
  std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;
  std::int64_t Size() override;
  void SetSize(std::int64_t size) override;
  std::int64_t CopyFrom(TkfxStream& source, std::int64_t count = -1) override;
  std::size_t ReadAt(std::int64_t pos, void* buffer, std::size_t count) override;
  std::int64_t PhysicalOffset(std::int64_t logical) const override;

  // When [start, start + length) is exactly the body's on-disk data start onwards, turns the body file into
  // that range and renames it to target (atomically replacing it). The stream is then spent. False otherwise.
  bool TryRenameRange(std::int64_t start, std::int64_t length, const std::string& target);
  std::int64_t HeadSize() const { return decided_ ? static_cast<std::int64_t>(head_.size()) : 0; }
  // Makes the file on disk hold the whole body, head included (for a body that stays behind after a failure).
  void KeepWholeBody();

  // Reserves disk space a step ahead of the writes (FALLOC_FL_KEEP_SIZE: the size still grows with the writes), so
  // that the file system writes into allocated blocks instead of allocating as every page is written. A step is
  // as large as what was written so far, 1 to 64 MiB, and not past `expected` body bytes when that is known (-1:
  // not known): a peer that stops sending holds little more than it sent. The reservation past the end goes with
  // the file, or when it is cut to its length (TryRenameRange). Where the file system refuses, writes go on
  // without it.
  void SetPreallocate(std::int64_t expected);

  // Hands every byte written from now on to tap, in order. A write out of order (or a resize) drops the tap: what
  // it saw would no longer describe the stream.
  void SetTap(std::unique_ptr<TkfxStreamTap> tap);
  // The tap, while it has seen exactly the stream's bytes from the first to the last; null otherwise.
  TkfxStreamTap* Tap();

 private:
  void WriteStored(const char* p, std::size_t count);
  void Preallocate(std::int64_t physicalEnd);
  void DropReservation();  // frees what was reserved past the end of the file
  void Decide();
  void FlushHeadToFile();
  void PWriteAll(std::int64_t physical, const char* p, std::size_t n);

  bool split_ = false;
  bool decided_ = true;
  std::string delimiter_;
  std::string head_;  // logical bytes [0, head_.size()) while split
  std::int64_t pos_ = 0;
  bool prealloc_ = false;
  std::int64_t expected_ = -1;
  std::int64_t allocatedTo_ = 0;  // physical bytes reserved from the start
  std::unique_ptr<TkfxStreamTap> tap_;
  std::int64_t tapped_ = 0;  // bytes the tap has seen
};

}  // namespace corvane
