#pragma once
#include <cstddef>
#include <cstdint>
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

  int Handle() const { return fd_; }
  const std::string& FileName() const { return fileName_; }
  // Closing can report a late write error (quota, network file systems); Close ignores it, CloseChecked throws.
  void Close();
  void CloseChecked();

 private:
  int fd_ = -1;
  std::string fileName_;
};

// Temporary request-body files are this exact class, so the end-of-request step can tell them apart.
class TkfxFileStream : public TkfxHandleFileStream {
 public:
  using TkfxHandleFileStream::TkfxHandleFileStream;
};

}  // namespace corvane
