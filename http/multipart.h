#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/streams.h"

namespace corvane {

// The multipart walk of ExtractFiles over bytes pushed in order, in pieces of any size: which file parts a body
// holds and where their data lies, learnt while the body arrives (as a TkfxFileStream's tap) so that the extraction
// need not read the body back. Sans-I/O: bytes in, parts out. It holds one part header at most (64 KiB, the
// walk's limit) and a delimiter's length of earlier bytes; the parts it keeps are bounded (maxParts).
class TkfxMultipartScanner : public TkfxStreamTap {
 public:
  struct TPart {
    std::string name;  // the safe output name (SafeFileComponent of the part's file name)
    std::int64_t start = 0, length = 0;  // where the file's data lies in the body
    bool operator==(const TPart&) const = default;
  };
  // maxParts: file parts kept before the scanner gives up (Overflowed); 0 = no limit, for a caller that takes the
  // parts as they come (TakeParts).
  explicit TkfxMultipartScanner(const std::string& boundary, std::size_t maxParts = 0);

  void Feed(const char* p, std::size_t n);
  void Written(const char* p, std::size_t n) override { Feed(p, n); }
  // No more bytes come: a part still open is incomplete and dropped.
  void Finish();
  // The walk is over (closing delimiter, a header past its limit, Finish, overflow): later bytes are not looked at.
  bool Ended() const { return state_ == TState::kEnded; }
  bool Overflowed() const { return overflowed_; }
  const std::string& Boundary() const { return boundary_; }
  // The file parts found since the last call, in body order.
  std::vector<TPart> TakeParts() { return std::exchange(parts_, {}); }
  const std::vector<TPart>& Parts() const { return parts_; }

 private:
  enum class TState { kSearch, kAfterDelimiter, kHeader, kEnded };
  char ByteAt(std::int64_t abs, const char* chunk, std::int64_t chunkBase) const;
  void Found(std::int64_t at, const char* chunk, std::int64_t chunkBase);
  void Remember(const char* p, std::size_t n);

  std::string boundary_;
  std::string delim_;
  std::size_t maxParts_;
  TState state_;
  bool overflowed_ = false;
  std::int64_t fed_ = 0;          // bytes seen so far
  std::int64_t searchFrom_ = 0;   // where the delimiter search (re)started
  std::string recent_;            // the last bytes before the current piece (a delimiter's length and two)
  std::string window_;            // where a delimiter across two pieces is looked for
  std::string header_;            // the part header being read (from right after the delimiter)
  std::int64_t headerStart_ = 0;
  std::string openName_;          // the file part being read; empty when none
  std::int64_t dataStart_ = 0;
  std::vector<TPart> parts_;
};

// Cuts the uploaded files out of a multipart/form-data body that was streamed to a file (or kept in memory).
// Only one block of the body is held in memory at a time; file contents are copied by the kernel when both
// ends are files.
class TkfxHTTPMultipartFormDataDecoder {
 public:
  int ReadBlockSize = 100000;  // bytes read per step while searching for a delimiter

  // Walks aStream once from position 0 and writes each uploaded file as aPath + its (last-component) name.
  // Each file appears atomically: it is written under a temporary name in the same folder and renamed into
  // place. Errors creating or writing an output throw EkfxStreamError; files written before stay.
  // A body file whose tap is a TkfxMultipartScanner of this boundary is not read again: the parts it found
  // are cut out at their known places (by the kernel's copy, or by renaming the body file itself).
  void ExtractFiles(TkfxStream& aStream, const std::string& aBoundary, const std::string& aPath);

  std::vector<std::string> SavedFiles;  // full paths written by the last ExtractFiles, in order
  std::function<void(const std::string& savedPath, std::int64_t size)> OnFileSaved;  // optional, called per file
};

// The boundary parameter of a Content-Type value ("multipart/form-data; boundary=xyz" or boundary="x y;z").
// Empty when absent.
std::string GetMultipartBoundary(std::string_view contentType);

// The file name of one part's header text, or "" when the part is not a file.
std::string GetPartFileName(std::string_view headerText);

// Reduces a client-supplied name to a safe last component, or "" when it must be skipped.
std::string SafeFileComponent(std::string_view name);

}  // namespace corvane
