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
// The walk feeds what it reads in slices of this size, so that only a few parts found wait to be written.
constexpr std::size_t kWalkSlice = 64 * 1024;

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

TkfxMultipartScanner::TkfxMultipartScanner(const std::string& boundary, std::size_t maxParts)
    : boundary_(boundary),
      delim_("--" + boundary),
      maxParts_(maxParts),
      state_(boundary.empty() ? TState::kEnded : TState::kSearch) {}  // "--" alone would match all over the body

char TkfxMultipartScanner::ByteAt(std::int64_t abs, const char* chunk, std::int64_t chunkBase) const {
  if (abs >= chunkBase) return chunk[abs - chunkBase];
  return recent_[static_cast<std::size_t>(abs - (chunkBase - static_cast<std::int64_t>(recent_.size())))];
}

// A delimiter at `at`, whole in what has been seen: the open file part ends before it.
void TkfxMultipartScanner::Found(std::int64_t at, const char* chunk, std::int64_t chunkBase) {
  if (!openName_.empty()) {
    std::int64_t dataEnd = at;
    // The line break before the delimiter belongs to the delimiter, not to the file.
    if (at - dataStart_ >= 2 && ByteAt(at - 2, chunk, chunkBase) == '\r' && ByteAt(at - 1, chunk, chunkBase) == '\n')
      dataEnd -= 2;
    if (maxParts_ > 0 && parts_.size() >= maxParts_) {
      overflowed_ = true;
      state_ = TState::kEnded;
      return;
    }
    parts_.push_back({std::move(openName_), dataStart_, dataEnd - dataStart_});
  }
  openName_.clear();
  header_.clear();
  headerStart_ = at + static_cast<std::int64_t>(delim_.size());
  state_ = TState::kAfterDelimiter;
}

void TkfxMultipartScanner::Remember(const char* p, std::size_t n) {
  // Enough to see a delimiter that began in an earlier piece, and the line break before it.
  const std::size_t keep = delim_.size() + 1;
  if (n >= keep) {
    recent_.assign(p + n - keep, keep);
  } else {
    recent_.append(p, n);
    if (recent_.size() > keep) recent_.erase(0, recent_.size() - keep);
  }
}

void TkfxMultipartScanner::Feed(const char* p, std::size_t n) {
  const std::int64_t base = fed_;
  const std::size_t dl = delim_.size();
  std::size_t i = 0;
  while (i < n && state_ != TState::kEnded) {
    const std::int64_t here = base + static_cast<std::int64_t>(i);
    if (state_ == TState::kSearch) {
      // A delimiter that began in an earlier piece: the unsearched bytes before this one and the start of this one.
      const std::int64_t carryFrom = std::max(searchFrom_, here - static_cast<std::int64_t>(dl - 1));
      if (i == 0 && carryFrom < here) {
        window_.clear();
        for (std::int64_t a = carryFrom; a < here; ++a) window_ += ByteAt(a, p, base);
        const std::size_t carry = window_.size();
        window_.append(p, std::min(n, dl - 1));
        const void* hit = ::memmem(window_.data(), window_.size(), delim_.data(), dl);
        if (hit && static_cast<std::size_t>(static_cast<const char*>(hit) - window_.data()) < carry) {
          const std::int64_t at = carryFrom + (static_cast<const char*>(hit) - window_.data());
          Found(at, p, base);
          i = static_cast<std::size_t>(at + static_cast<std::int64_t>(dl) - base);
          continue;
        }
      }
      const auto* hit = static_cast<const char*>(::memmem(p + i, n - i, delim_.data(), dl));
      if (!hit) break;  // none here; the last bytes are remembered below
      const std::int64_t at = base + (hit - p);
      Found(at, p, base);
      i = static_cast<std::size_t>(hit - p) + dl;
    } else if (state_ == TState::kAfterDelimiter) {
      // Two more bytes tell a closing delimiter from one that opens a part; they begin that part's header too.
      while (i < n && header_.size() < 2) header_ += p[i++];
      if (header_.size() < 2) break;
      if (header_[0] == '-' && header_[1] == '-') {
        state_ = TState::kEnded;
        break;
      }
      state_ = TState::kHeader;
    } else {  // kHeader: the first blank line within kMaxPartHeader bytes ends it
      const std::size_t old = header_.size();
      const std::size_t take = std::min(n - i, kMaxPartHeader - old);
      header_.append(p + i, take);
      const std::size_t at = header_.find(kHeaderEnd, old >= kHeaderEnd.size() - 1 ? old - (kHeaderEnd.size() - 1) : 0);
      if (at == std::string::npos) {
        i += take;
        if (header_.size() >= kMaxPartHeader) state_ = TState::kEnded;  // a header that never ends ends the walk
        continue;
      }
      const std::size_t headerLen = at + kHeaderEnd.size();
      header_.resize(headerLen);
      i += headerLen - old;
      dataStart_ = headerStart_ + static_cast<std::int64_t>(headerLen);
      openName_ = SafeFileComponent(GetPartFileName(header_));
      if (header_.capacity() > kHeaderChunk) std::string().swap(header_);
      else header_.clear();
      searchFrom_ = dataStart_;
      state_ = TState::kSearch;
    }
  }
  Remember(p, n);
  fed_ = base + static_cast<std::int64_t>(n);
}

void TkfxMultipartScanner::Finish() {
  state_ = TState::kEnded;
  openName_.clear();
  std::string().swap(header_);
}

void TkfxHTTPMultipartFormDataDecoder::ExtractFiles(TkfxStream& aStream, const std::string& aBoundary,
                                                     const std::string& aPath) {
  SavedFiles.clear();
  if (aBoundary.empty()) return;  // "--" alone would match all over the body

  using TPart = TkfxMultipartScanner::TPart;
  auto writePart = [&](const TPart& p) {
    std::string target = aPath + p.name;
    TTempOutput out(aPath, p.name);
    aStream.SetPosition(p.start);
    out.Stream().CopyFrom(aStream, p.length);
    out.Commit(target);
    SavedFiles.push_back(target);
    if (OnFileSaved) OnFileSaved(target, p.length);
  };
  auto* bodyFile = dynamic_cast<TkfxFileStream*>(&aStream);
  std::optional<TPart> held;
  auto take = [&](TPart part) {
    if (held) writePart(*held);
    held.reset();
    // A file whose bytes already form the body file on disk is kept for last: it can become the output by a
    // rename once nothing else needs the body.
    if (bodyFile && bodyFile->HeadSize() > 0 && part.start == bodyFile->HeadSize()) held = std::move(part);
    else writePart(part);
  };

  auto* known = bodyFile ? dynamic_cast<TkfxMultipartScanner*>(bodyFile->Tap()) : nullptr;
  if (known && known->Boundary() == aBoundary && !known->Overflowed()) {
    known->Finish();  // the body is whole: a part still open never got its closing delimiter
    for (TPart& part : known->TakeParts()) take(std::move(part));
  } else {
    // The walk reads the body once, a block at a time, and writes each file as soon as its end is seen.
    TkfxMultipartScanner scanner(aBoundary);
    const std::int64_t size = aStream.Size();
    const std::size_t block = static_cast<std::size_t>(std::max(ReadBlockSize, 1));
    std::vector<char> buf(static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(block), size)));
    for (std::int64_t pos = 0; pos < size && !scanner.Ended();) {
      const std::size_t got = ReadAt(
          aStream, pos, buf.data(), static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(block), size - pos)));
      if (got == 0) break;
      for (std::size_t k = 0; k < got && !scanner.Ended(); k += kWalkSlice) {
        scanner.Feed(buf.data() + k, std::min(kWalkSlice, got - k));
        for (TPart& part : scanner.TakeParts()) take(std::move(part));
      }
      pos += static_cast<std::int64_t>(got);
    }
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
