#include "http/multipart.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <random>

#include "support/exceptions.h"

namespace corvane {

namespace {

// A part header that has not ended after this many bytes ends the walk: a hostile body must not make us
// scan (and buffer) one endless header.
constexpr std::size_t kMaxPartHeader = 64 * 1024;
// Headers are small; read them in modest steps rather than a whole search block.
constexpr std::size_t kHeaderChunk = 4096;
// Longest single path component most Linux file systems accept.
constexpr std::size_t kMaxNameBytes = 255;
constexpr std::string_view kHeaderEnd = "\r\n\r\n";

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  return true;
}

bool ContainsNoCase(std::string_view text, std::string_view what) {
  if (what.size() > text.size()) return false;
  for (std::size_t i = 0; i + what.size() <= text.size(); ++i)
    if (EqualsNoCase(text.substr(i, what.size()), what)) return true;
  return false;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Boundaries follow the usual quoted-string rule (a backslash escapes any character). File names do not:
// some clients send Windows paths inside quotes unescaped, so there only \" counts as an escape.
enum class TEscapes { kAll, kQuoteOnly };

bool IsEscape(std::string_view s, std::size_t i, TEscapes esc) {
  if (s[i] != '\\' || i + 1 >= s.size()) return false;
  return esc == TEscapes::kAll || s[i + 1] == '"';
}

// Splits at ';' outside double-quoted strings.
std::vector<std::string_view> SplitParams(std::string_view s, TEscapes esc) {
  std::vector<std::string_view> out;
  bool quoted = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (quoted && IsEscape(s, i, esc)) {
      ++i;
    } else if (s[i] == '"') {
      quoted = !quoted;
    } else if (s[i] == ';' && !quoted) {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  out.push_back(s.substr(start));
  return out;
}

// Removes surrounding double quotes and resolves escapes; an unquoted value is returned as it is.
std::string Unquote(std::string_view v, TEscapes esc) {
  if (v.empty() || v.front() != '"') return std::string(v);
  std::string out;
  for (std::size_t i = 1; i < v.size(); ++i) {
    if (IsEscape(v, i, esc)) {
      out += v[++i];
    } else if (v[i] == '"') {
      break;
    } else {
      out += v[i];
    }
  }
  return out;
}

// Finds parameter `name` (trimmed, compared case-insensitively) in `pieces`; false when absent.
bool FindParam(const std::vector<std::string_view>& pieces, std::string_view name, TEscapes esc,
               std::string& value) {
  for (std::string_view piece : pieces) {
    std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    if (!EqualsNoCase(Trim(piece.substr(0, eq)), name)) continue;
    value = Unquote(Trim(piece.substr(eq + 1)), esc);
    return true;
  }
  return false;
}

std::size_t ReadAt(TkfxStream& s, std::int64_t pos, char* buffer, std::size_t count) {
  s.SetPosition(pos);
  return s.ReadFully(buffer, count);
}

std::string RandomHex() {
  thread_local std::mt19937_64 engine{(static_cast<std::uint64_t>(std::random_device{}()) << 32) ^
                                      std::random_device{}()};
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(engine()));
  return text;
}

std::string ErrnoText(const std::string& what, const std::string& name, int err) {
  return what + " \"" + name + "\": " + std::strerror(err);
}

// An output file under a private temporary name next to its target. Nothing is visible under the target
// name until Commit renames it there in one step; if Commit is never reached the temporary file is removed.
class TTempOutput {
 public:
  TTempOutput(const std::string& folder, const std::string& name) {
    // Keep the temporary component within the name length limit even for long names.
    std::string stem = "." + name.substr(0, std::min<std::size_t>(name.size(), 200)) + ".part-";
    for (int attempt = 0;; ++attempt) {
      std::string candidate = folder + stem + RandomHex();
      try {
        stream_ = std::make_unique<TkfxHandleFileStream>(candidate, TkfxFileMode::fmCreateExclusive);
        path_ = std::move(candidate);
        return;
      } catch (const EkfxStreamError&) {
        // Only a name clash is worth another try; anything else (missing folder, permissions) is final.
        if (attempt >= 8 || ::access(candidate.c_str(), F_OK) != 0) throw;
      }
    }
  }
  ~TTempOutput() {
    if (path_.empty()) return;
    stream_.reset();
    ::unlink(path_.c_str());
  }
  TTempOutput(const TTempOutput&) = delete;
  TTempOutput& operator=(const TTempOutput&) = delete;

  TkfxHandleFileStream& Stream() { return *stream_; }

  void Commit(const std::string& target) {
    stream_->CloseChecked();
    if (::rename(path_.c_str(), target.c_str()) != 0) {
      int err = errno;
      throw EkfxStreamError(ErrnoText("Cannot create file", target, err));
    }
    path_.clear();
  }

 private:
  std::unique_ptr<TkfxHandleFileStream> stream_;
  std::string path_;
};

// Looks for the blank line ending a part header that starts at `start`. On success `header` holds the header
// text including that blank line.
bool ScanPartHeader(TkfxStream& s, std::int64_t start, std::int64_t size, std::size_t chunk, std::string& header) {
  header.clear();
  while (header.size() < kMaxPartHeader) {
    std::int64_t left = size - (start + static_cast<std::int64_t>(header.size()));
    if (left <= 0) return false;
    std::size_t old = header.size();
    std::size_t want = std::min({chunk, kMaxPartHeader - old, static_cast<std::size_t>(left)});
    header.resize(old + want);
    std::size_t got = ReadAt(s, start + static_cast<std::int64_t>(old), header.data() + old, want);
    header.resize(old + got);
    if (got == 0) return false;
    // The terminator may straddle the previous chunk.
    std::size_t at = header.find(kHeaderEnd, old >= kHeaderEnd.size() - 1 ? old - (kHeaderEnd.size() - 1) : 0);
    if (at != std::string::npos) {
      header.resize(at + kHeaderEnd.size());
      return true;
    }
  }
  return false;
}

}  // namespace

std::string GetMultipartBoundary(std::string_view contentType) {
  std::vector<std::string_view> pieces = SplitParams(contentType, TEscapes::kAll);
  pieces.erase(pieces.begin());  // the media type itself
  std::string value;
  FindParam(pieces, "boundary", TEscapes::kAll, value);
  return value;
}

std::string GetPartFileName(std::string_view headerText) {
  std::size_t start = 0;
  for (;;) {
    std::size_t nl = headerText.find('\n', start);
    std::string_view line = headerText.substr(start, nl == std::string_view::npos ? nl : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (ContainsNoCase(line, "filename=")) {
      std::string value;
      FindParam(SplitParams(line, TEscapes::kQuoteOnly), "filename", TEscapes::kQuoteOnly, value);
      return value;
    }
    if (nl == std::string_view::npos) return {};
    start = nl + 1;
  }
}

std::string SafeFileComponent(std::string_view name) {
  std::size_t cut = name.find_last_of("/\\:");
  if (cut != std::string_view::npos) name.remove_prefix(cut + 1);
  if (name.empty() || name == "." || name == ".." || name.size() > kMaxNameBytes) return {};
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7F) return {};
  return std::string(name);
}

void TkfxHTTPMultipartFormDataDecoder::ExtractFiles(TkfxStream& aStream, const std::string& aBoundary,
                                                     const std::string& aPath) {
  SavedFiles.clear();
  if (aBoundary.empty()) return;  // "--" alone would match all over the body

  const std::string delim = "--" + aBoundary;
  const std::size_t delimLen = delim.size();
  const std::int64_t size = aStream.Size();
  // A block must be able to hold a whole delimiter, or the overlapping steps would not advance.
  const std::size_t block = std::max(static_cast<std::size_t>(std::max(ReadBlockSize, 0)), delimLen);
  const std::size_t headerChunk = std::min(block, kHeaderChunk);
  const std::boyer_moore_horspool_searcher searcher(delim.begin(), delim.end());
  std::vector<char> buf(static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(block), size)));
  std::string header;

  struct Part {
    std::string name;
    std::int64_t start, length;
  };
  auto writePart = [&](const Part& p) {
    std::string target = aPath + p.name;
    TTempOutput out(aPath, p.name);
    aStream.SetPosition(p.start);
    out.Stream().CopyFrom(aStream, p.length);
    out.Commit(target);
    SavedFiles.push_back(target);
    if (OnFileSaved) OnFileSaved(target, p.length);
  };
  auto* bodyFile = dynamic_cast<TkfxFileStream*>(&aStream);
  std::optional<Part> held;

  std::int64_t pos = 0;
  std::string openName;  // safe output name of the file part being read; empty when none
  std::int64_t dataStart = 0;

  while (size - pos > 1) {
    // Find the next delimiter; blocks overlap by delimLen - 1 so one split across two blocks is still seen.
    std::int64_t found = -1;
    for (std::int64_t blockStart = pos;;) {
      std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(block),
                                                                         size - blockStart));
      std::size_t got = ReadAt(aStream, blockStart, buf.data(), want);
      const char* first = buf.data();
      const char* end = first + got;
      const char* hit = std::search(first, end, searcher);
      if (hit != end) {
        found = blockStart + (hit - first);
        break;
      }
      if (got < want || blockStart + static_cast<std::int64_t>(got) >= size) break;
      blockStart += static_cast<std::int64_t>(got - (delimLen - 1));
    }
    if (found < 0) break;  // no closing delimiter: a file part still open is incomplete and dropped

    if (!openName.empty()) {
      std::int64_t dataEnd = found;
      char crlf[2];
      // The line break before the delimiter belongs to the delimiter, not to the file.
      if (found - dataStart >= 2 && ReadAt(aStream, found - 2, crlf, 2) == 2 && crlf[0] == '\r' && crlf[1] == '\n')
        dataEnd -= 2;
      if (held) writePart(*held);
      held.reset();
      Part part{openName, dataStart, dataEnd - dataStart};
      // A file whose bytes already form the body file on disk is kept for last: it can become the output
      // by a rename once nothing else needs the body.
      if (bodyFile && bodyFile->HeadSize() > 0 && dataStart == bodyFile->HeadSize()) held = part;
      else writePart(part);
    }
    openName.clear();

    char tail[2];
    if (ReadAt(aStream, found + static_cast<std::int64_t>(delimLen), tail, 2) == 2 && tail[0] == '-' &&
        tail[1] == '-')
      break;  // closing delimiter

    pos = found + static_cast<std::int64_t>(delimLen);
    if (size - pos <= 1) break;
    if (!ScanPartHeader(aStream, pos, size, headerChunk, header)) break;
    dataStart = pos + static_cast<std::int64_t>(header.size());
    openName = SafeFileComponent(GetPartFileName(header));
    pos = dataStart;
  }
  if (held) {
    std::string target = aPath + held->name;
    if (bodyFile->TryRenameRange(held->start, held->length, target)) {
      SavedFiles.push_back(target);
      if (OnFileSaved) OnFileSaved(target, held->length);
    } else {
      writePart(*held);
    }
  }
}

}  // namespace corvane
