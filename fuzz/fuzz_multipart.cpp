// fuzz-sources: http/multipart.cpp support/streams.cpp
// Input: first byte picks the boundary length (1..8), the next bytes are the boundary, the rest is the body.
// Every body is extracted once per block size; all runs must agree, and the output folder must hold exactly
// the files reported as saved (no temporaries, nothing outside the folder).
#include <stdlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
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

// abort() skips destructors: remove the folder first so a finding leaves no litter behind.
[[noreturn]] void Fail() {
  std::error_code ec;
  fs::remove_all(OutDir().Path(), ec);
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

  const std::string prefix = OutDir().Path() + "/";
  std::optional<TResult> first;
  for (int bs : kBlockSizes) {
    corvane::TkfxMemoryStream stream(body);
    TkfxHTTPMultipartFormDataDecoder decoder;
    decoder.ReadBlockSize = bs;
    TResult r;
    try {
      decoder.ExtractFiles(stream, boundary, prefix);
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
      Fail();  // the result depends on the block size
    }
  }
  return 0;
}
