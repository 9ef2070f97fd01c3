// fuzz-sources: http/multipart.cpp support/streams.cpp
// Input: first byte picks the boundary length (1..8), the next bytes are the boundary, the rest is the body.
// Every body is extracted once per block size, and from body files written the way uploads write them (the parts
// found while the body arrives, in pieces of several sizes); all runs must agree, and the output folder must hold
// exactly the files reported as saved (no temporaries, nothing outside the folder). The scanner alone must find
// the same parts whatever pieces it is fed in.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/multipart.h"
#include "support/exceptions.h"

namespace {

namespace fs = std::filesystem;
using corvane::TkfxHTTPMultipartFormDataDecoder;

// Small sizes make delimiters and header terminators straddle blocks; 1 is raised to the delimiter length.
constexpr int kBlockSizes[] = {1, 2, 5, 17, 100000};
// Pieces a body file is written in (0: all at once).
constexpr std::size_t kPieceSizes[] = {1, 3, 0};

class TOutDir {
 public:
  TOutDir() {
    std::string tmpl = (fs::temp_directory_path() / "corvane-fuzz-mp-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) abort();
    path_ = tmpl;
  }
  ~TOutDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

TOutDir& OutDir() {
  static TOutDir dir;  // removed at normal exit; libFuzzer exits through exit() after -max_total_time
  return dir;
}
TOutDir& BodyDir() {  // where the body files are written, apart from the output
  static TOutDir dir;
  return dir;
}

// abort() skips destructors: remove the folders first so a finding leaves no litter behind.
[[noreturn]] void Fail() {
  std::error_code ec;
  fs::remove_all(OutDir().Path(), ec);
  fs::remove_all(BodyDir().Path(), ec);
  abort();
}

struct TResult {
  bool failed = false;
  std::vector<std::string> saved;
  std::map<std::string, std::string> files;
  bool operator==(const TResult&) const = default;
};

// Reads and removes everything in the output folder.
std::map<std::string, std::string> TakeFiles(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (!e.is_regular_file()) Fail();
    std::ifstream in(e.path(), std::ios::binary);
    out[e.path().filename().string()] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  for (const auto& [name, data] : out) fs::remove(fs::path(dir) / name);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  std::size_t boundaryLen = data[0] % 8 + 1;
  if (size < 1 + boundaryLen) return 0;
  const std::string boundary(reinterpret_cast<const char*>(data) + 1, boundaryLen);
  const std::string body(reinterpret_cast<const char*>(data) + 1 + boundaryLen, size - 1 - boundaryLen);

  // The parsers on their own, over arbitrary text.
  (void)corvane::GetMultipartBoundary(body);
  std::string safe = corvane::SafeFileComponent(corvane::GetPartFileName(body));
  if (safe == "." || safe == ".." || safe.find_first_of(std::string("/\\:\0", 4)) != std::string::npos) Fail();

  // The scanner on its own: fed whole, a byte at a time, and in pieces of seven.
  std::optional<std::vector<corvane::TkfxMultipartScanner::TPart>> parts;
  for (std::size_t piece : {body.size(), std::size_t{1}, std::size_t{7}}) {
    corvane::TkfxMultipartScanner scanner(boundary);
    for (std::size_t at = 0; at < body.size(); at += std::max<std::size_t>(piece, 1))
      scanner.Feed(body.data() + at, std::min(std::max<std::size_t>(piece, 1), body.size() - at));
    scanner.Finish();
    for (const auto& p : scanner.Parts())
      if (p.start < 0 || p.length < 0 || p.start + p.length > static_cast<std::int64_t>(body.size())) Fail();
    if (!parts) parts = scanner.Parts();
    else if (*parts != scanner.Parts()) Fail();  // the parts depend on how the body was cut
  }

  const std::string prefix = OutDir().Path() + "/";
  const std::string bodyName = BodyDir().Path() + "/body.kfx_ps";
  std::optional<TResult> first;
  const std::size_t runs = std::size(kBlockSizes) + std::size(kPieceSizes);
  for (std::size_t run = 0; run < runs; ++run) {
    TkfxHTTPMultipartFormDataDecoder decoder;
    TResult r;
    try {
      if (run < std::size(kBlockSizes)) {
        corvane::TkfxMemoryStream stream(body);
        decoder.ReadBlockSize = kBlockSizes[run];
        decoder.ExtractFiles(stream, boundary, prefix);
      } else {
        // Written as an upload's body file, removed afterwards whatever happened (it may have become an output).
        const std::size_t piece = kPieceSizes[run - std::size(kBlockSizes)];
        ::unlink(bodyName.c_str());
        corvane::TkfxFileStream stream(bodyName, corvane::TkfxFileMode::fmCreateExclusive, 0600);
        stream.SetSplitHead(boundary);
        stream.SetTap(std::make_unique<corvane::TkfxMultipartScanner>(boundary));
        for (std::size_t at = 0; at < body.size(); at += piece ? piece : body.size())
          stream.Write(body.data() + at, std::min(piece ? piece : body.size(), body.size() - at));
        try {
          decoder.ExtractFiles(stream, boundary, prefix);
        } catch (...) {
          ::unlink(bodyName.c_str());
          throw;
        }
        ::unlink(bodyName.c_str());
      }
    } catch (const corvane::EkfxStreamError&) {
      r.failed = true;
    }
    r.files = TakeFiles(OutDir().Path());
    for (const auto& path : decoder.SavedFiles) {
      if (path.compare(0, prefix.size(), prefix) != 0) Fail();
      std::string name = path.substr(prefix.size());
      if (name.empty() || name.find('/') != std::string::npos || !r.files.count(name)) Fail();
      r.saved.push_back(name);
    }
    // Nothing but the saved files may be left in the folder.
    for (const auto& [name, bytes] : r.files)
      if (std::find(r.saved.begin(), r.saved.end(), name) == r.saved.end()) Fail();
    if (!first) {
      first = std::move(r);
    } else if (!(r == *first)) {
      Fail();  // the result depends on the block size, or on the body's being known as it arrived
    }
  }
  return 0;
}
