#include "http/multipart.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <latch>
#include <map>
#include <random>
#include <thread>
#include <utility>

#include "support/exceptions.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// The near-miss data in the cases below is spelled out from this value, for example
// "--XyZ-b0undar" with the last letter missing, so changing it means changing those strings too.
const std::string kB = "XyZ-b0undary";
const std::string kDelim = "--" + kB;
const std::string kClose = kDelim + "--\r\n";

// The CRLF after data belongs to the next delimiter, not to the data, so parts can be joined
// directly and followed by kClose. Part("H", "D") gives "--XyZ-b0undary\r\nH\r\n\r\nD\r\n".
std::string Part(const std::string& headerLines, const std::string& data) {
  return kDelim + "\r\n" + headerLines + "\r\n\r\n" + data + "\r\n";
}
std::string Disp(const std::string& params) { return "Content-Disposition: form-data; name=\"f\"; " + params; }
// The name goes between the quotes unescaped, so a backslash reaches the decoder as a client would
// send it. Names that contain a quote have to be escaped by the caller and passed through Disp
// instead.
std::string FilePart(const std::string& name, const std::string& data) {
  return Part(Disp("filename=\"" + name + "\"") + "\r\nContent-Type: application/octet-stream", data);
}
std::string Field(const std::string& name, const std::string& value) {
  return Part("Content-Disposition: form-data; name=\"" + name + "\"", value);
}

// Owns a new, uniquely named folder and deletes it with all its contents at scope end. Copying is
// disabled because two owners would delete the same folder.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "corvane-mp-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs the writable buffer of tmpl, which
    // holds the real path afterwards.
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    // With an error_code, remove_all reports failures there instead of throwing; an exception
    // leaving a destructor would end the whole test program.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }
  // The trailing slash matters: the tests expect saved paths to equal this prefix directly
  // followed by the file name.
  std::string Prefix() const { return path_ + "/"; }

 private:
  std::string path_;
};

void WriteFile(const std::string& path, const std::string& data) {
  TkfxHandleFileStream f(path, TkfxFileMode::fmCreate);
  f.Write(data);
}

// A file that cannot be opened reads as an empty string, so this alone cannot tell missing from
// empty. ListDir can, because a missing file has no key in its map.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every entry of a folder: regular files with their bytes, anything else marked, so stray temp files show up.
std::map<std::string, std::string> ListDir(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    out[e.path().filename().string()] = e.is_regular_file() ? ReadFile(e.path().string()) : "<not a file>";
  return out;
}

// Holds copies of names and bytes rather than paths to open later, since the folders used by
// Extract are gone when it returns.
struct TOutcome {
  std::vector<std::string> saved;                               // SavedFiles, folder prefix removed
  std::vector<std::pair<std::string, std::int64_t>> reported;   // OnFileSaved calls, folder prefix removed
  std::map<std::string, std::string> files;                     // what the output folder holds afterwards
};

enum TSource { kMemory = 0, kBodyFile = 1, kSplitBodyFile = 2, kTappedBodyFile = 3 };
constexpr TSource kSources[] = {kMemory, kBodyFile, kSplitBodyFile, kTappedBodyFile};

// A body file that counts the bytes read back from it (every read goes through ReadAt).
class TCountingBodyFile : public TkfxFileStream {
 public:
  using TkfxFileStream::TkfxFileStream;
  std::size_t ReadAt(std::int64_t pos, void* buffer, std::size_t count) override {
    std::size_t n = TkfxFileStream::ReadAt(pos, buffer, count);
    bytesRead += static_cast<std::int64_t>(n);
    return n;
  }
  std::int64_t bytesRead = 0;
};

// Writes body into s in pieces: of `piece` bytes, or of uneven sizes when piece is 0.
void WriteInPieces(TkfxStream& s, const std::string& body, std::size_t piece = 0) {
  for (std::size_t at = 0, step = 1; at < body.size(); at += step, step = step * 3 % 7919 + 1) {
    if (piece > 0) step = piece;
    s.Write(body.data() + at, std::min(step, body.size() - at));
  }
}

// Extracts body from a body file written as uploads write it (head kept aside, parts found while it arrives), in
// the folder `dir`, then deletes it. Returns the bytes read back, and the size of the head kept in memory.
std::pair<std::int64_t, std::int64_t> ExtractTapped(TkfxHTTPMultipartFormDataDecoder& d, const std::string& body, const std::string& dir,
                           const std::string& out, const std::string& boundary, std::size_t piece = 0) {
  std::pair<std::int64_t, std::int64_t> readAndHead;
  const std::string name = dir + "body.kfx_ps";
  {
    TCountingBodyFile s(name, TkfxFileMode::fmCreateExclusive, 0600);
    s.SetSplitHead(boundary);
    s.SetTap(std::make_unique<TkfxMultipartScanner>(boundary));
    WriteInPieces(s, body, piece);
    EXPECT_EQ(s.Size(), static_cast<std::int64_t>(body.size()));
    if (!boundary.empty()) {
      EXPECT_NE(s.Tap(), nullptr);
    }
    const std::int64_t head = s.HeadSize();
    d.ExtractFiles(s, boundary, out);
    readAndHead = {s.bytesRead, head};
  }
  ::unlink(name.c_str());
  return readAndHead;
}

// Runs one extraction into a fresh folder, from memory, from a real body file, or from a body file written
// the way uploads write it (head kept aside, in the output folder, in uneven pieces; with or without the parts
// found as it arrives) and then deleted.
TOutcome Extract(const std::string& body, int source, int blockSize = 100000, const std::string& boundary = kB) {
  const bool fromFile = source == kBodyFile;
  TempDir out;
  TempDir in;
  TOutcome r;
  TkfxHTTPMultipartFormDataDecoder d;
  d.ReadBlockSize = blockSize;
  const std::size_t cut = out.Prefix().size();
  d.OnFileSaved = [&](const std::string& path, std::int64_t size) { r.reported.emplace_back(path.substr(cut), size); };
  if (source == kTappedBodyFile) {
    // The pieces the body arrives in take the place of the walk's blocks.
    // The parts' places are known and the kernel copies: nothing but the head may be read back.
    auto [read, head] = ExtractTapped(d, body, out.Prefix(), out.Prefix(), boundary, blockSize < 100000 ? blockSize : 0);
    EXPECT_LE(read, head) << "the body was read back";
  } else if (source == kSplitBodyFile) {
    std::string name = out.Prefix() + "body.kfx_ps";
    {
      TkfxFileStream s(name, TkfxFileMode::fmCreateExclusive, 0600);
      s.SetSplitHead(boundary);
      WriteInPieces(s, body);
      EXPECT_EQ(s.Size(), static_cast<std::int64_t>(body.size()));
      s.SetPosition(0);
      EXPECT_EQ(s.ReadAllText(), body);
      d.ExtractFiles(s, boundary, out.Prefix());
    }
    ::unlink(name.c_str());
  } else if (fromFile) {
    WriteFile(in.Prefix() + "body", body);
    TkfxFileStream s(in.Prefix() + "body", TkfxFileMode::fmOpenRead);
    d.ExtractFiles(s, boundary, out.Prefix());
  } else {
    TkfxMemoryStream s(body);
    d.ExtractFiles(s, boundary, out.Prefix());
  }
  for (const auto& p : d.SavedFiles) r.saved.push_back(p.substr(cut));
  r.files = ListDir(out.Path());
  return r;
}

using TFiles = std::vector<std::pair<std::string, std::string>>;

// The order of want is the order of the parts. Names and reported sizes keep duplicates while the
// folder map merges them: for "dup.txt" sent as "first" and then "second", the test wants two
// saved names, sizes 5 and 6, and one file holding "second".
void ExpectOutcome(const TOutcome& got, const TFiles& want) {
  std::vector<std::string> names;
  std::vector<std::pair<std::string, std::int64_t>> reported;
  std::map<std::string, std::string> files;
  for (const auto& [n, data] : want) {
    names.push_back(n);
    reported.emplace_back(n, static_cast<std::int64_t>(data.size()));
    files[n] = data;  // a later part of the same name replaces the earlier one
  }
  EXPECT_EQ(got.saved, names);
  EXPECT_EQ(got.reported, reported);
  EXPECT_EQ(got.files, files);
}

// An empty want means that no file is saved or reported and that the folder stays empty.
struct TExtractCase {
  const char* label;
  std::string body;
  TFiles want;
};

std::vector<TExtractCase> ExtractCases() {
  // With the header name and CRLF these lines are 60009 and 70009 bytes long, one on each side of
  // the 65536-byte header limit, with room for the other header lines.
  const std::string pad60k = "X-Pad: " + std::string(60000, 'a') + "\r\n";
  const std::string pad70k = "X-Pad: " + std::string(70000, 'a') + "\r\n";
  // Each piece starts like a delimiter but differs before its end. The last one is directly
  // followed by the CRLF that Part adds, so a search that accepts a partial match would cut the
  // data short.
  const std::string tricky = "--not-it\r\n--XyZ-b0undar\r\n-- XyZ-b0undary\r\n--\r\n\r\n--XyZ-b0undar";
  // Two endings differ here. A part with an unusable name is skipped and the walk goes on, so
  // "ok.txt" is still saved; an oversized header or a missing delimiter ends the walk, keeping the
  // files finished before it. Two literals need care: "a\x01" "b" is split because the hex escape
  // would otherwise take in the b, and the name with a NUL gets an explicit length of 5 because a
  // plain C string would stop at the NUL.
  return {
      {"one file", FilePart("a.txt", "hello world") + kClose, {{"a.txt", "hello world"}}},
      {"empty file", FilePart("empty.bin", "") + kClose, {{"empty.bin", ""}}},
      {"data with dashes and boundary prefixes", FilePart("t.bin", tricky) + kClose, {{"t.bin", tricky}}},
      {"text field before the file", Field("title", "--hello--") + FilePart("b.txt", "B") + kClose, {{"b.txt", "B"}}},
      {"two files", FilePart("one.txt", "1111") + FilePart("two.txt", "22") + kClose,
       {{"one.txt", "1111"}, {"two.txt", "22"}}},
      {"file input left empty", Part(Disp("filename=\"\""), "") + kClose, {}},
      {"name with blanks", FilePart("my report (final).txt", "r") + kClose, {{"my report (final).txt", "r"}}},
      {"client folder paths",
       FilePart("C:\\Users\\a\\b.txt", "win") + FilePart("/etc/passwd", "pw") + FilePart("../../x", "up") + kClose,
       {{"b.txt", "win"}, {"passwd", "pw"}, {"x", "up"}}},
      {"unsafe names skipped",
       FilePart(".", "d") + FilePart("..", "dd") + FilePart("sub/..", "x") + FilePart("a\x01" "b", "c") +
           FilePart("del\x7f", "c") + FilePart(std::string("nul\0x", 5), "c") + FilePart(std::string(256, 'n'), "L") +
           FilePart("ok.txt", "fine") + kClose,
       {{"ok.txt", "fine"}}},
      {"myfilename is not filename",
       Part(Disp("myfilename=\"m.txt\""), "m") + Part(Disp("myfilename=\"m.txt\"; FileName=\"real.txt\""), "r") +
           kClose,
       {{"real.txt", "r"}}},
      {"quoted name with ';' and escaped quotes",
       Part(Disp("filename=\"a;b.txt\""), "ab") + Part(Disp("filename=\"say \\\"hi\\\".txt\""), "hi") + kClose,
       {{"a;b.txt", "ab"}, {"say \"hi\".txt", "hi"}}},
      {"extended filename",
       Part(Disp("filename*=UTF-8''r%C3%A9sum%C3%A9.txt"), "x") +
           Part(Disp("filename*=UTF-8''x.txt; filename=\"plain.txt\""), "p") + kClose,
       {{"plain.txt", "p"}}},
      {"missing closing delimiter", FilePart("done.txt", "D") + FilePart("cut.txt", "partial data"),
       {{"done.txt", "D"}}},
      {"body ends right after a delimiter", FilePart("done.txt", "D") + kDelim, {{"done.txt", "D"}}},
      {"body ends inside a part header", FilePart("done.txt", "D") + kDelim + "\r\nContent-Disp",
       {{"done.txt", "D"}}},
      {"preamble and epilogue",
       "preamble with filename=\"evil.txt\" and --XyZ-b0undar\r\n" + FilePart("real.txt", "R") + kClose +
           FilePart("late.txt", "after the end") + kClose,
       {{"real.txt", "R"}}},
      {"no CRLF before the delimiter", kDelim + "\r\n" + Disp("filename=\"n.txt\"") + "\r\n\r\nabc" + kClose,
       {{"n.txt", "abc"}}},
      {"delimiter right after the header", kDelim + "\r\n" + Disp("filename=\"z.txt\"") + "\r\n\r\n" + kClose,
       {{"z.txt", ""}}},
      {"lone CR or LF before the delimiter",
       kDelim + "\r\n" + Disp("filename=\"cr.txt\"") + "\r\n\r\nabc\r" + kDelim + "\r\n" +
           Disp("filename=\"lf.txt\"") + "\r\n\r\nabc\n" + kClose,
       {{"cr.txt", "abc\r"}, {"lf.txt", "abc\n"}}},
      {"only one CRLF belongs to the delimiter", FilePart("two.txt", "abc\r\n") + kClose, {{"two.txt", "abc\r\n"}}},
      {"same name twice", FilePart("dup.txt", "first") + FilePart("dup.txt", "second") + kClose,
       {{"dup.txt", "first"}, {"dup.txt", "second"}}},
      {"part without headers, lowercase header names",
       kDelim + "\r\n\r\nno headers\r\n" +
           Part("content-disposition: form-data; name=\"f\"; FILENAME=\"upper.txt\"", "u") + kClose,
       {{"upper.txt", "u"}}},
      {"filename on a later header line",
       Part("Content-Type: text/plain\r\n" + Disp("filename=\"late.txt\""), "L") + kClose, {{"late.txt", "L"}}},
      {"long header within the limit", Part(pad60k + Disp("filename=\"h.txt\""), "H") + kClose, {{"h.txt", "H"}}},
      {"header over 64 KiB ends the walk",
       FilePart("first.txt", "1") + Part(pad70k + Disp("filename=\"never.txt\""), "N") + FilePart("after.txt", "A") +
           kClose,
       {{"first.txt", "1"}}},
  };
}

TEST(MultipartExtractTest, CasesFromMemoryAndFromFile) {
  for (const auto& c : ExtractCases()) {
    for (int source : kSources) {
      SCOPED_TRACE(std::string(c.label) + " (source " + std::to_string(source) + ")");
      ExpectOutcome(Extract(c.body, source), c.want);
    }
  }
}

TEST(MultipartExtractTest, SameResultForEveryBlockSize) {
  std::string bin;
  for (int i = 0; i < 256; ++i) bin += static_cast<char>(i);
  const std::string alpha = "\r\n--XyZ-b0undar\r\n" + bin + "\r\n\r\n--XyZ-b0undar-\r\n";
  const std::string beta = "--XyZ-b0undarX data ending in CR\r";
  const std::string body = "preamble\r\n" + Field("note", "--XyZ-b0undar--") + FilePart("alpha.bin", alpha) +
                           FilePart("beta.txt", beta) + kClose + "epilogue";
  ASSERT_EQ(alpha.find(kDelim), std::string::npos);
  const TFiles want = {{"alpha.bin", alpha}, {"beta.txt", beta}};
  // Sizes below the delimiter length are raised to it; the top end covers "whole body in one block".
  for (int bs = 1; bs <= static_cast<int>(body.size()) + 1; ++bs) {
    for (int source : kSources) {
      SCOPED_TRACE("ReadBlockSize " + std::to_string(bs) + " (source " + std::to_string(source) + ")");
      TOutcome got = Extract(body, source, bs);
      ExpectOutcome(got, want);
      if (::testing::Test::HasFailure()) return;  // one broken size says enough
    }
  }
}

TEST(MultipartExtractTest, SelfOverlappingBoundaryAtEveryBlockSize) {
  // A boundary made of dashes overlaps with itself and with the "--" around it.
  const std::string b = "-";
  const std::string delim = "---";
  const std::string data = "a-b--c";
  const std::string body = delim + "\r\n" + Disp("filename=\"d.txt\"") + "\r\n\r\n" + data + "\r\n" + delim + "--";
  for (int bs = 1; bs <= static_cast<int>(body.size()) + 1; ++bs) {
    for (int source : {kMemory, kTappedBodyFile}) {
      SCOPED_TRACE("ReadBlockSize " + std::to_string(bs) + " (source " + std::to_string(source) + ")");
      ExpectOutcome(Extract(body, source, bs, b), {{"d.txt", data}});
    }
  }
}

// Counts the bytes that pass through user space when read from the body file.
class TCountingFileStream : public TkfxFileStream {
 public:
  using TkfxFileStream::TkfxFileStream;
  // Adds the number of bytes returned, not requested, so short reads at the end of the file do not
  // inflate the total.
  std::size_t Read(void* buffer, std::size_t count) override {
    std::size_t n = TkfxFileStream::Read(buffer, count);
    bytesRead += n;
    return n;
  }
  std::int64_t bytesRead = 0;
};

// Tries a real one-byte copy inside the given folder, because support for copy_file_range depends
// on the kernel and the file system. Null offsets make the call use the file positions of both
// handles. The probe files are removed again.
bool KernelCopyWorks(const std::string& dir) {
  WriteFile(dir + "/probe-a", "x");
  TkfxHandleFileStream a(dir + "/probe-a", TkfxFileMode::fmOpenRead);
  TkfxHandleFileStream b(dir + "/probe-b", TkfxFileMode::fmCreate);
  bool ok = ::copy_file_range(a.Handle(), nullptr, b.Handle(), nullptr, 1, 0) == 1;
  ::unlink((dir + "/probe-a").c_str());
  ::unlink((dir + "/probe-b").c_str());
  return ok;
}

TEST(MultipartExtractTest, LargeBodyFileIsCopiedByTheKernel) {
  TempDir in, out;
  std::string data(50 * 1000 * 1000, '\0');
  // The fixed seed gives the same bytes on each run. The size is a multiple of 8, so the loop
  // fills the data to its end.
  std::mt19937_64 rng(42);
  for (std::size_t i = 0; i + 8 <= data.size(); i += 8) {
    std::uint64_t v = rng();
    std::memcpy(&data[i], &v, 8);
  }
  ASSERT_EQ(data.find(kDelim), std::string::npos);
  const std::string body = Field("x", "y") + FilePart("big.bin", data) + kClose;
  WriteFile(in.Prefix() + "body", body);

  TCountingFileStream src(in.Prefix() + "body", TkfxFileMode::fmOpenRead);
  TkfxHTTPMultipartFormDataDecoder d;
  d.ExtractFiles(src, kB, out.Prefix());

  ASSERT_EQ(d.SavedFiles, std::vector<std::string>{out.Prefix() + "big.bin"});
  std::string got = ReadFile(out.Prefix() + "big.bin");
  EXPECT_EQ(got.size(), data.size());
  // Comparing inside EXPECT_TRUE keeps a failure from printing 50 MB of binary data.
  EXPECT_TRUE(got == data) << "file bytes differ";
  EXPECT_EQ(ListDir(out.Path()).size(), 1u);
  // The delimiter search reads the body once; a user-space copy would read the file data a second time.
  if (KernelCopyWorks(out.Path())) {
    // One pass reads about 50 MB and a second pass for copying would make it about 100 MB. The
    // limit of one and a half bodies, about 75 MB, separates the two and leaves room for blocks
    // that are read again in part.
    EXPECT_LT(src.bytesRead, static_cast<std::int64_t>(body.size()) * 3 / 2);
  } else {
    std::printf("note: copy_file_range unavailable here, kernel-copy check skipped\n");
  }
}

TEST(MultipartExtractTest, ConcurrentUploadsOfTheSameNameNeverMix) {
  TempDir in, out;
  auto randomData = [](std::size_t n, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
  };
  // Equal sizes: both threads finish their search together, so their writes overlap if they share a file.
  const std::string a = randomData(4 * 1000 * 1000, 1);
  const std::string b = randomData(4 * 1000 * 1000, 2);
  WriteFile(in.Prefix() + "a", FilePart("same.bin", a) + kClose);
  WriteFile(in.Prefix() + "b", FilePart("same.bin", b) + kClose);

  // Whether the writes overlap depends on scheduling, hence several rounds. From the second round
  // on, "same.bin" already exists, so replacing a file is covered too.
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::latch start(2);
    // Each thread writes its own slot and the slots are read after both joins, so no lock is
    // needed.
    std::string errors[2];
    auto run = [&](int i) {
      // An exception leaving a thread function would terminate the process, so it is turned into
      // text and checked on the main thread.
      try {
        TkfxFileStream s(in.Prefix() + (i == 0 ? "a" : "b"), TkfxFileMode::fmOpenRead);
        TkfxHTTPMultipartFormDataDecoder d;
        // Opening the file and creating the decoder come before the latch, so both threads enter
        // ExtractFiles at nearly the same time.
        start.arrive_and_wait();
        d.ExtractFiles(s, kB, out.Prefix());
        if (d.SavedFiles != std::vector<std::string>{out.Prefix() + "same.bin"}) errors[i] = "unexpected SavedFiles";
      } catch (const std::exception& e) {
        errors[i] = e.what();
      }
    };
    std::thread t0(run, 0), t1(run, 1);
    t0.join();
    t1.join();
    EXPECT_EQ(errors[0], "");
    EXPECT_EQ(errors[1], "");
    auto files = ListDir(out.Path());
    ASSERT_EQ(files.size(), 1u) << "temporary files left behind";
    const std::string& got = files["same.bin"];
    // Either upload may win, but the file must be one of them in full.
    EXPECT_TRUE(got == a || got == b) << "mixed result of " << got.size() << " bytes";
  }
}

// Fails every read larger than 64 bytes: with a small ReadBlockSize only the copy of a larger file asks for that.
class TFailingCopyStream : public TkfxMemoryStream {
 public:
  using TkfxMemoryStream::TkfxMemoryStream;
  std::size_t Read(void* buffer, std::size_t count) override {
    // Throws before the base class is called, so the failing read neither delivers data nor moves
    // the position.
    if (count > 64) throw EkfxStreamError("disk went away");
    return TkfxMemoryStream::Read(buffer, count);
  }
};

TEST(MultipartExtractErrorTest, FailedCopyKeepsTheOldFile) {
  TempDir out;
  WriteFile(out.Prefix() + "keep.txt", "old contents");
  TFailingCopyStream s(FilePart("small.txt", "tiny") + FilePart("keep.txt", std::string(1000, 'n')) +
                       FilePart("last.txt", "L") + kClose);
  TkfxHTTPMultipartFormDataDecoder d;
  // With blocks this small the search stays below the 64-byte limit. The 4 bytes of "small.txt"
  // can be copied within it too, whereas the 1000 bytes of "keep.txt" ask for more and fail.
  d.ReadBlockSize = 16;
  EXPECT_THROW(d.ExtractFiles(s, kB, out.Prefix()), EkfxStreamError);
  // After an exception the list still names the files completed before it. "last.txt" comes after
  // the failing part and must not appear.
  EXPECT_EQ(d.SavedFiles, std::vector<std::string>{out.Prefix() + "small.txt"});
  std::map<std::string, std::string> want = {{"keep.txt", "old contents"}, {"small.txt", "tiny"}};
  EXPECT_EQ(ListDir(out.Path()), want);
}

TEST(MultipartExtractErrorTest, UnwritableTargetsThrowAndLeaveNoTemporaries) {
  TempDir out;
  // A folder already occupies the target name, so putting a file there must fail; it has to
  // survive untouched.
  fs::create_directory(out.Prefix() + "taken.txt");
  TkfxMemoryStream s(FilePart("first.txt", "1") + FilePart("taken.txt", "2") + FilePart("third.txt", "3") + kClose);
  TkfxHTTPMultipartFormDataDecoder d;
  EXPECT_THROW(d.ExtractFiles(s, kB, out.Prefix()), EkfxStreamError);
  EXPECT_EQ(d.SavedFiles, std::vector<std::string>{out.Prefix() + "first.txt"});
  std::map<std::string, std::string> want = {{"first.txt", "1"}, {"taken.txt", "<not a file>"}};
  EXPECT_EQ(ListDir(out.Path()), want);

  // The decoder is reused on purpose: its list still holds "first.txt" from the failed call, and
  // the next call must clear it even though that call throws as well.
  TkfxMemoryStream s2(FilePart("a.txt", "1") + kClose);
  EXPECT_THROW(d.ExtractFiles(s2, kB, out.Prefix() + "missing/"), EkfxStreamError);
  EXPECT_TRUE(d.SavedFiles.empty());
}

TEST(MultipartExtractErrorTest, ReplacesAnExistingLongerFile) {
  TempDir out;
  // If the old file were overwritten in place without being shortened, 4997 old bytes would remain
  // after "new".
  WriteFile(out.Prefix() + "r.txt", std::string(5000, 'o'));
  TkfxMemoryStream s(FilePart("r.txt", "new") + kClose);
  TkfxHTTPMultipartFormDataDecoder d;
  d.ExtractFiles(s, kB, out.Prefix());
  std::map<std::string, std::string> want = {{"r.txt", "new"}};
  EXPECT_EQ(ListDir(out.Path()), want);
}

TEST(MultipartExtractErrorTest, EmptyBoundaryExtractsNothing) {
  // "--" alone would cut at every pair of dashes.
  TOutcome got = Extract("--\r\n" + Disp("filename=\"a.txt\"") + "\r\n\r\nx--y\r\n----", false, 100000, "");
  ExpectOutcome(got, {});
}

TEST(MultipartBoundaryTest, ParsesContentTypeValues) {
  // Parameter names match in any letter case and as whole names, so "xboundary" does not count.
  // Text inside a quoted value is not searched, and escapes in quotes are resolved: "a\"b\\c"
  // yields a"b\c. An empty result means there is no boundary.
  const std::pair<const char*, const char*> cases[] = {
      {"multipart/form-data; boundary=xyz", "xyz"},
      {"multipart/form-data; boundary=\"x y;z\"", "x y;z"},
      {"multipart/form-data;Boundary=AaB03x", "AaB03x"},
      {"multipart/form-data; BOUNDARY = abc ; charset=utf-8", "abc"},
      {"multipart/form-data; charset=utf-8; boundary=after", "after"},
      {"multipart/form-data; charset=\"a;boundary=fake\"; boundary=real", "real"},
      {"multipart/form-data; boundary=\"a\\\"b\\\\c\"", "a\"b\\c"},
      {"multipart/form-data; xboundary=no", ""},
      {"multipart/form-data", ""},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(GetMultipartBoundary(in), want) << in;
}

TEST(MultipartFileNameTest, FindsTheFilenameParameter) {
  // A backslash escapes a quote but is otherwise kept, so C:\dir\w.txt comes back whole; removing
  // the folders is left to SafeFileComponent. The extended form filename*= is not used, even when
  // it stands first.
  const std::pair<std::string, std::string> cases[] = {
      {"\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.txt\"\r\n\r\n", "a.txt"},
      {"Content-Disposition: form-data; filename=bare.txt; name=f", "bare.txt"},
      {"Content-Disposition: form-data; name=\"filename=trap\"", ""},
      {"Content-Disposition: form-data; name=\"x;filename=trap\"", ""},
      {"Content-Disposition: form-data; name=\"f\"; filename=\"C:\\dir\\w.txt\"", "C:\\dir\\w.txt"},
      {"Content-Disposition: form-data; filename=\"q\\\"uote\"", "q\"uote"},
      {"Content-Disposition: form-data; myfilename=\"m.txt\"", ""},
      {"Content-Disposition: form-data; filename*=UTF-8''e.txt", ""},
      {"Content-Disposition: form-data; filename*=UTF-8''e.txt; filename=\"p.txt\"", "p.txt"},
      {"Content-Disposition: form-data; filename=\"first.txt\"\r\nX-Other: filename=\"second.txt\"", "first.txt"},
      {"Content-Disposition: form-data; name=\"field\"", ""},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(GetPartFileName(in), want) << in;
}

TEST(MultipartFileNameTest, KeepsOnlyASafeLastComponent) {
  // Slash, backslash and colon all end a folder part, and what follows the last one is the name. A
  // control character rejects the whole name instead of being removed from it. The length limit
  // counts bytes: 255 pass, 256 give an empty result, and so does a name that is just dots for the
  // current or parent folder.
  const std::pair<std::string, std::string> cases[] = {
      {"a.txt", "a.txt"},
      {"C:\\Users\\a\\b.txt", "b.txt"},
      {"\\\\server\\share\\f.doc", "f.doc"},
      {"/etc/passwd", "passwd"},
      {"../../x", "x"},
      {"C:evil", "evil"},
      {"my file.txt", "my file.txt"},
      {"\xC3\xA9t\xC3\xA9.txt", "\xC3\xA9t\xC3\xA9.txt"},
      {std::string(255, 'n'), std::string(255, 'n')},
      {std::string(256, 'n'), ""},
      {"dir/", ""},
      {".", ""},
      {"..", ""},
      {"a/..", ""},
      {"tab\tname", ""},
      {"del\x7f", ""},
      {std::string("nul\0x", 5), ""},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(SafeFileComponent(in), want) << in;
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

// The upload layout: with the head kept aside, the last uploaded file is the body file itself, renamed.
TEST(MultipartSplitBodyTest, LastFileBecomesTheBodyFileWithoutACopy) {
  TempDir dir1, dir2;
  std::string dir = dir1.Prefix();
  std::string data(3 * 1024 * 1024 + 5, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131) ^ (i >> 7));
  const std::string b = "----zz";
  std::string body = "--" + b + "\r\nContent-Disposition: form-data; name=\"t\"\r\n\r\ntext\r\n--" + b +
                     "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"first.bin\"\r\n\r\nsmall\r\n--" + b +
                     "\r\nContent-Disposition: form-data; name=\"g\"; filename=\"big.bin\"\r\n\r\n" + data + "\r\n--" +
                     b + "--\r\n";
  std::string name = dir + "body.kfx_ps";
  struct stat before {};
  {
    TkfxFileStream s(name, TkfxFileMode::fmCreateExclusive, 0600);
    s.SetSplitHead(b);
    for (std::size_t at = 0; at < body.size(); at += 65536) s.Write(body.data() + at, std::min<std::size_t>(65536, body.size() - at));
    ASSERT_EQ(::stat(name.c_str(), &before), 0);
    // The first file part starts the file on disk, so it is the one that may be renamed; the later one is copied.
    EXPECT_EQ(s.HeadSize(), static_cast<std::int64_t>(body.find("small")));
    TkfxHTTPMultipartFormDataDecoder d;
    d.ExtractFiles(s, b, dir);
    EXPECT_EQ(d.SavedFiles, (std::vector<std::string>{dir + "first.bin", dir + "big.bin"}));
  }
  struct stat first {}, big {};
  ASSERT_EQ(::stat((dir + "first.bin").c_str(), &first), 0);
  ASSERT_EQ(::stat((dir + "big.bin").c_str(), &big), 0);
  // "first.bin" was not the last file, so it was copied out and the body file stayed for "big.bin".
  EXPECT_NE(big.st_ino, before.st_ino);
  EXPECT_EQ(ReadFile(dir + "big.bin"), data);
  EXPECT_EQ(ReadFile(dir + "first.bin"), "small");

  // A single file: the body file itself becomes the output.
  dir = dir2.Prefix();
  body = "--" + b + "\r\nContent-Disposition: form-data; name=\"g\"; filename=\"only.bin\"\r\n\r\n" + data + "\r\n--" +
         b + "--\r\n";
  name = dir + "body.kfx_ps";
  {
    TkfxFileStream s(name, TkfxFileMode::fmCreateExclusive, 0600);
    s.SetSplitHead(b);
    s.Write(body);
    ASSERT_EQ(::stat(name.c_str(), &before), 0);
    TkfxHTTPMultipartFormDataDecoder d;
    d.ExtractFiles(s, b, dir);
  }
  struct stat only {};
  ASSERT_EQ(::stat((dir + "only.bin").c_str(), &only), 0);
  EXPECT_EQ(only.st_ino, before.st_ino);
  EXPECT_EQ(only.st_mode & 0777, 0644u);
  EXPECT_EQ(ReadFile(dir + "only.bin"), data);
  EXPECT_FALSE(fs::exists(name));

  // A file input left empty before it (two inputs, one file chosen) changes nothing: still a rename.
  TempDir dir3;
  dir = dir3.Prefix();
  body = "--" + b + "\r\nContent-Disposition: form-data; name=\"e\"; filename=\"\"\r\n\r\n\r\n--" + b +
         "\r\nContent-Disposition: form-data; name=\"g\"; filename=\"only.bin\"\r\n\r\n" + data + "\r\n--" + b +
         "--\r\n";
  name = dir + "body.kfx_ps";
  {
    TkfxFileStream s(name, TkfxFileMode::fmCreateExclusive, 0600);
    s.SetSplitHead(b);
    s.SetTap(std::make_unique<TkfxMultipartScanner>(b));
    s.Write(body);
    ASSERT_EQ(::stat(name.c_str(), &before), 0);
    TkfxHTTPMultipartFormDataDecoder d;
    d.ExtractFiles(s, b, dir);
    EXPECT_EQ(d.SavedFiles, std::vector<std::string>{dir + "only.bin"});
  }
  ASSERT_EQ(::stat((dir + "only.bin").c_str(), &only), 0);
  EXPECT_EQ(only.st_ino, before.st_ino);
  EXPECT_EQ(ReadFile(dir + "only.bin"), data);
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

std::string RandomData(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// A body cut in two at every place, delimiters, their line breaks, headers and data straddling the cut: the parts
// found as it arrives are those the walk finds.
TEST(MultipartScannerTest, EverySplitOfTheBodyGivesTheSameFiles) {
  const std::string alpha = "\r\n--XyZ-b0undar\r\n\r\n--XyZ-b0undar-\r";
  const std::string body = "pre\r\n" + Field("note", "--XyZ-b0undar--") + FilePart("alpha.bin", alpha) +
                           FilePart("empty.txt", "") + FilePart("beta.txt", "B\r\n") + kClose + "epilogue";
  const TFiles want = {{"alpha.bin", alpha}, {"empty.txt", ""}, {"beta.txt", "B\r\n"}};
  for (std::size_t cut = 0; cut <= body.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    TkfxMultipartScanner scanner(kB);
    scanner.Feed(body.data(), cut);
    scanner.Feed(body.data() + cut, body.size() - cut);
    scanner.Finish();
    std::vector<std::string> names;
    for (const auto& p : scanner.Parts()) {
      names.push_back(p.name);
      const std::string data = body.substr(static_cast<std::size_t>(p.start), static_cast<std::size_t>(p.length));
      EXPECT_EQ(data, p.name == "alpha.bin" ? alpha : p.name == "beta.txt" ? "B\r\n" : "");
    }
    EXPECT_EQ(names, (std::vector<std::string>{"alpha.bin", "empty.txt", "beta.txt"}));
    if (::testing::Test::HasFailure()) return;
  }
  // And through a body file, a byte at a time and at every cut of a large file part.
  ExpectOutcome(Extract(body, kTappedBodyFile, 1), want);
  const std::string big = RandomData(300000, 9);
  ASSERT_EQ(big.find(kDelim), std::string::npos);
  const std::string large = FilePart("first.bin", "F") + FilePart("big.bin", big) + kClose;
  for (std::size_t piece : {std::size_t{1} << 12, std::size_t{65536}, std::size_t{65537}, std::size_t{99991}}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    ExpectOutcome(Extract(large, kTappedBodyFile, static_cast<int>(piece)), {{"first.bin", "F"}, {"big.bin", big}});
  }
}

// What the tap saw must be what the file holds: otherwise the walk reads the body again, with the same result.
TEST(MultipartScannerTest, ATapThatLostTrackLeavesItToTheWalk) {
  const std::string body = FilePart("a.txt", "1") + FilePart("b.txt", "22") + FilePart("c.txt", "333") + kClose;
  const TFiles want = {{"a.txt", "1"}, {"b.txt", "22"}, {"c.txt", "333"}};
  enum { kTooManyParts, kWriteOutOfOrder, kOtherBoundary };
  for (int how : {kTooManyParts, kWriteOutOfOrder, kOtherBoundary}) {
    SCOPED_TRACE("case " + std::to_string(how));
    TempDir dir;
    TkfxHTTPMultipartFormDataDecoder d;
    {
      TCountingBodyFile s(dir.Prefix() + "body.kfx_ps", TkfxFileMode::fmCreateExclusive, 0600);
      s.SetSplitHead(kB);
      s.SetTap(std::make_unique<TkfxMultipartScanner>(how == kOtherBoundary ? "other" : kB,
                                                      how == kTooManyParts ? 2 : 0));
      s.Write(body.substr(0, 10));
      if (how == kWriteOutOfOrder) {
        s.SetPosition(3);
        s.Write(body.substr(3, 7));
      }
      s.Write(body.substr(10));
      auto* tap = dynamic_cast<TkfxMultipartScanner*>(s.Tap());
      if (how == kWriteOutOfOrder) {
        EXPECT_EQ(tap, nullptr);
      } else if (how == kTooManyParts) {
        EXPECT_TRUE(tap && tap->Overflowed());
      }
      d.ExtractFiles(s, kB, dir.Prefix());
      EXPECT_GE(s.bytesRead, static_cast<std::int64_t>(body.size()) - 2) << "the walk did not run";
    }
    ::unlink((dir.Prefix() + "body.kfx_ps").c_str());
    std::map<std::string, std::string> files(want.begin(), want.end());
    EXPECT_EQ(ListDir(dir.Path()), files);
  }
}

// Where the kernel refuses to copy between the body file and the output (another file system: EXDEV), and the
// rename across them fails too, the bytes go through user space and the files are the same.
TEST(MultipartScannerTest, ARefusedKernelCopyFallsBackToIdenticalFiles) {
  if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
  char tmpl[] = "/dev/shm/corvane-mp-XXXXXX";
  if (!::mkdtemp(tmpl)) GTEST_SKIP() << "cannot make a folder in /dev/shm";
  const std::string shm = std::string(tmpl) + "/";
  TempDir out;
  {
    WriteFile(shm + "probe", "x");
    TkfxHandleFileStream a(shm + "probe", TkfxFileMode::fmOpenRead);
    TkfxHandleFileStream b(out.Prefix() + "probe", TkfxFileMode::fmCreate);
    errno = 0;
    const bool refused = ::copy_file_range(a.Handle(), nullptr, b.Handle(), nullptr, 1, 0) < 0;
    const int err = errno;
    ::unlink((shm + "probe").c_str());
    ::unlink((out.Prefix() + "probe").c_str());
    if (!refused) {
      fs::remove_all(shm);
      GTEST_SKIP() << "copy_file_range from /dev/shm to " << out.Path() << " works here";
    }
    EXPECT_TRUE(err == EXDEV || err == EOPNOTSUPP || err == EINVAL || err == ENOSYS) << std::strerror(err);
  }
  const std::string one = RandomData(3 * 1000 * 1000 + 7, 11), two = RandomData(1000 * 1000, 12);
  ASSERT_EQ(one.find(kDelim), std::string::npos);
  ASSERT_EQ(two.find(kDelim), std::string::npos);
  for (const TFiles& want : {TFiles{{"only.bin", one}}, TFiles{{"one.bin", one}, {"two.bin", two}}}) {
    std::string body = Field("x", "y");
    for (const auto& [name, data] : want) body += FilePart(name, data);
    body += kClose;
    TOutcome r;
    TkfxHTTPMultipartFormDataDecoder d;
    const std::size_t cut = out.Prefix().size();
    d.OnFileSaved = [&](const std::string& path, std::int64_t size) { r.reported.emplace_back(path.substr(cut), size); };
    std::int64_t total = 0;
    for (const auto& [name, data] : want) total += static_cast<std::int64_t>(data.size());
    EXPECT_EQ(ExtractTapped(d, body, shm, out.Prefix(), kB).first, total) << "not copied through user space";
    for (const auto& p : d.SavedFiles) r.saved.push_back(p.substr(cut));
    r.files = ListDir(out.Path());
    ExpectOutcome(r, want);
    for (const auto& [name, data] : want) fs::remove(out.Prefix() + name);
  }
  EXPECT_TRUE(fs::is_empty(shm)) << "the body file stayed";
  fs::remove_all(shm);
}

// A write that cannot complete during the extraction (the file-size limit stands in for a full disk): an error,
// the file that failed is not there under its name, no temporary is left, what was saved before stays.
TEST(MultipartScannerTest, AShortWriteDuringExtractionFailsAndLeavesNoFileTakenAsWhole) {
  signal(SIGXFSZ, SIG_IGN);
  const std::string small = RandomData(1000, 21), big = RandomData(3 << 20, 22);
  const std::string body = FilePart("small.bin", small) + FilePart("big.bin", big) + FilePart("after.bin", "A") + kClose;
  TempDir dir;
  const std::string name = dir.Prefix() + "body.kfx_ps";
  TkfxFileStream s(name, TkfxFileMode::fmCreateExclusive, 0600);
  s.SetSplitHead(kB);
  s.SetTap(std::make_unique<TkfxMultipartScanner>(kB));
  s.Write(body);
  ASSERT_NE(s.Tap(), nullptr);
  rlimit old{}, lim{};
  getrlimit(RLIMIT_FSIZE, &old);
  lim.rlim_cur = 1 << 20;
  lim.rlim_max = old.rlim_max;
  setrlimit(RLIMIT_FSIZE, &lim);
  TkfxHTTPMultipartFormDataDecoder d;
  EXPECT_THROW(d.ExtractFiles(s, kB, dir.Prefix()), EkfxStreamError);
  setrlimit(RLIMIT_FSIZE, &old);
  EXPECT_EQ(d.SavedFiles, std::vector<std::string>{dir.Prefix() + "small.bin"});
  auto files = ListDir(dir.Path());
  files.erase("body.kfx_ps");
  std::map<std::string, std::string> want = {{"small.bin", small}};
  EXPECT_EQ(files, want);
  // The body is still whole, for whoever looks into the failure.
  s.KeepWholeBody();
  EXPECT_TRUE(ReadFile(name) == body);
}

// Space reserved ahead of the writes goes with the body file: neither the uploaded file it becomes nor a body kept
// after a failure holds more than its bytes.
TEST(MultipartSplitBodyTest, SpaceReservedAheadDoesNotStayBehind) {
  auto allocated = [](const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return static_cast<std::int64_t>(st.st_blocks) * 512;
  };
  const std::string data = RandomData(5 << 20, 31);
  ASSERT_EQ(data.find(kDelim), std::string::npos);
  const std::string upload = FilePart("up.bin", data) + kClose;
  const std::string plain = Field("only", data) + kClose;  // no file part: the body file holds it all
  enum { kExtract, kKeepSplit, kKeepPlain };
  for (bool lengthKnown : {false, true}) {
    for (int how : {kExtract, kKeepSplit, kKeepPlain}) {
      SCOPED_TRACE(std::string(lengthKnown ? "length known" : "chunked") + ", case " + std::to_string(how));
      TempDir dir;
      const std::string name = dir.Prefix() + "body.kfx_ps";
      const std::string& body = how == kKeepPlain ? plain : upload;
      TkfxFileStream s(name, TkfxFileMode::fmCreateExclusive, 0600);
      s.SetSplitHead(kB);
      s.SetPreallocate(lengthKnown ? static_cast<std::int64_t>(body.size()) : -1);
      const std::size_t half = body.size() / 2;
      s.Write(body.substr(0, half));
      EXPECT_GT(allocated(name), static_cast<std::int64_t>(half) + (512 << 10)) << "nothing reserved";
      s.Write(body.substr(half));
      std::string kept = name;
      if (how == kExtract) {
        TkfxHTTPMultipartFormDataDecoder d;
        d.ExtractFiles(s, kB, dir.Prefix());
        kept = dir.Prefix() + "up.bin";
        EXPECT_TRUE(ReadFile(kept) == data);
      } else {
        s.KeepWholeBody();
        EXPECT_TRUE(ReadFile(kept) == body);
      }
      const auto size = static_cast<std::int64_t>(fs::file_size(kept));
      EXPECT_LE(allocated(kept), size + (64 << 10));
    }
  }
}

}  // namespace
}  // namespace corvane
