#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include "tests/unit/server/server_fixture.h"

namespace corvane::testing {
namespace {

// The same seed gives the same bytes, so a failure can be repeated. Each byte is the low eight
// bits of one draw, so zeros and line breaks can turn up anywhere in the data.
std::string RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// A file that cannot be opened reads as empty, so comparing it with non-empty data also proves
// that the file exists.
std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Builds a body with a single part. The line break before the closing "--boundary--" belongs to
// the delimiter and must not show up in the extracted file. The boundary has to match the one in
// the Content-Type, here without any quotes used there.
std::string MultipartBody(const std::string& boundary, const std::string& fileName, const std::string& data) {
  return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file_1\"; filename=\"" + fileName +
         "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + data + "\r\n--" + boundary + "--\r\n";
}

// Returns when the answer has been read, which may be before the upload has been extracted.
std::string Post(int port, const std::string& contentType, const std::string& body) {
  RawClient c(port);
  c.Send("POST /file HTTP/1.1\r\nHost: x\r\nContent-Type: " + contentType +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
  c.Send(body);
  return c.ReadAll(10000);
}

// Lists only the temporary body files, not the extracted ones. The order is whatever the directory
// gives, so index 0 means something only after a check that there is exactly one.
std::vector<std::string> BodyFiles(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().extension() == ".kfx_ps") out.push_back(e.path().filename().string());
  return out;
}

class UploadTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    server->HTTPUploadFiles.StreamType = TwsPostStreamType::pstFileStream;
    server->HTTPUploadFiles.SaveDirectory = dir.Dir();
    // Runs on a server thread while the test thread reads the results, hence the atomics below.
    // With no PostStream the cast gives null and the position is recorded as -1.
    onGet = [this](TkfxContext&, TkfxHTTPRequestInfo& rq, TkfxHTTPResponseInfo& rs) {
      seenStreamIsFile = dynamic_cast<TkfxFileStream*>(rq.PostStream.get()) != nullptr;
      seenPosition = rq.PostStream ? rq.PostStream->Position() : -1;
      rs.ContentText = "File Received";
      rs.ContentType = "text/html";
    };
    server->OnUploadFileSaved = [this](const std::string&, std::int64_t) { ++saved; };
  }
  TempDir dir;
  std::atomic<bool> seenStreamIsFile{false};
  // -2 means that the handler has not run, -1 that it had no stream.
  std::atomic<std::int64_t> seenPosition{-2};
  std::atomic<int> saved{0};
};

TEST_F(UploadTest, FileIsExtractedAfterTheAnswerAndTheBodyFileDeleted) {
  int port = Start();
  std::string data = RandomBytes(3 * 1024 * 1024 + 17, 1);
  std::string r = Post(port, "multipart/form-data; boundary=----abc", MultipartBody("----abc", "big.bin", data));
  EXPECT_EQ(StatusLine(r), "HTTP/1.1 200 OK");
  EXPECT_NE(r.find("File Received"), std::string::npos);
  EXPECT_TRUE(seenStreamIsFile);
  // The whole body was written through this stream, so 0 shows that it was rewound before the
  // handler got it.
  EXPECT_EQ(seenPosition, 0);
  ASSERT_TRUE(WaitFor([&] { return saved == 1; }));
  EXPECT_EQ(ReadFile(dir.path / "big.bin"), data);
  // Waited for separately, because the saved event may fire before the body file is removed.
  EXPECT_TRUE(WaitFor([&] { return BodyFiles(dir.path).empty(); }));
}

TEST_F(UploadTest, RefusedByTheBasicGateNothingIsExtractedAndTheBodyFileGoes) {
  server->Authentication.Enabled = true;
  server->Authentication.Basic.Enabled = true;
  server->Authentication.AuthUsers.Add("u=p");
  int port = Start();
  std::string r = Post(port, "multipart/form-data; boundary=b", MultipartBody("b", "sneaky.bin", RandomBytes(2 << 20, 4)));
  EXPECT_EQ(StatusLine(r), "HTTP/1.1 401 Unauthorized");
  EXPECT_TRUE(WaitFor([&] { return BodyFiles(dir.path).empty(); }));
  EXPECT_FALSE(std::filesystem::exists(dir.path / "sneaky.bin"));
  EXPECT_EQ(saved.load(), 0);
  EXPECT_EQ(commands.load(), 0);
  // A client that waits for "100 Continue" hears the refusal instead and never has to send the body.
  RawClient c(port);
  // None of the announced 1,000,000,000 bytes is ever sent, so an answer here shows that the
  // server decided from the head alone.
  c.Send("POST /file HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Type: multipart/form-data; "
         "boundary=b\r\nContent-Length: 1000000000\r\n\r\n");
  const std::string answer = c.ReadAll();
  EXPECT_EQ(StatusLine(answer), "HTTP/1.1 401 Unauthorized");
  EXPECT_EQ(answer.find("100 Continue"), std::string::npos);
  EXPECT_TRUE(c.Closed());
  EXPECT_TRUE(BodyFiles(dir.path).empty());
}

TEST_F(UploadTest, AFailedExtractionKeepsTheWholeBodyAndEndsTheConnection) {
  server->SetKeepAlive(true);
  std::atomic<int> reported{0};
  server->OnException = [&](TkfxWSConnection&, const std::exception&) { ++reported; };
  std::filesystem::create_directory(dir.path / "taken.bin");  // the output file cannot be made
  int port = Start();
  const std::string body = MultipartBody("xyz", "taken.bin", RandomBytes(200000, 7));
  RawClient c(port);
  c.Send("POST /file HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=xyz\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body);
  std::string r = c.ReadAll(5000);
  // The answer goes out before the extraction, so the failure can no longer change the status. It
  // shows in OnException and in the closed connection instead.
  EXPECT_EQ(StatusLine(r), "HTTP/1.1 200 OK");
  EXPECT_TRUE(c.Closed());  // kept alive otherwise
  EXPECT_EQ(reported, 1);
  auto left = BodyFiles(dir.path);
  ASSERT_EQ(left.size(), 1u);
  const std::string kept = ReadFile(dir.path / left[0]);
  EXPECT_EQ(kept.size(), body.size());
  EXPECT_TRUE(kept == body);  // (not printed: 200 kB of noise)
}

TEST_F(UploadTest, QuotedBoundaryWorks) {
  int port = Start();
  // The boundary holds a space and a semicolon. A parser that split the header at each ";" without
  // minding the quotes would stop at "a b" and never find the delimiter.
  std::string r = Post(port, "multipart/form-data; boundary=\"a b;c\"", MultipartBody("a b;c", "q.txt", "quoted"));
  EXPECT_EQ(StatusLine(r), "HTTP/1.1 200 OK");
  ASSERT_TRUE(WaitFor([&] { return saved == 1; }));
  EXPECT_EQ(ReadFile(dir.path / "q.txt"), "quoted");
}

TEST_F(UploadTest, KeepBodyFileWhenBoundariesAreKept) {
  server->HTTPUploadFiles.RemoveBoundaries = false;
  int port = Start();
  std::string body = MultipartBody("xyz", "kept.txt", "data");
  Post(port, "multipart/form-data; boundary=xyz", body);
  std::vector<std::string> files;
  // The last poll leaves its listing in files, which the checks below use.
  ASSERT_TRUE(WaitFor([&] { return (files = BodyFiles(dir.path)).size() == 1; }));
  EXPECT_EQ(files[0].size(), 17u + 7u);  // 17-digit local time + ".kfx_ps"
  EXPECT_EQ(ReadFile(dir.path / files[0]), body);
  EXPECT_FALSE(std::filesystem::exists(dir.path / "kept.txt"));
}

TEST_F(UploadTest, WhatGetsAFileStream) {
  // The limit is 1,048,576 bytes: the 10 KiB upload stays below it and the 2 MiB one goes above.
  server->HTTPUploadFiles.MinSize = 1024 * 1024;
  int port = Start();
  Post(port, "multipart/form-data; boundary=b", MultipartBody("b", "small.bin", RandomBytes(10 * 1024, 2)));
  EXPECT_FALSE(seenStreamIsFile);  // below MinSize: memory
  EXPECT_FALSE(std::filesystem::exists(dir.path / "small.bin"));
  std::string big = RandomBytes(2 * 1024 * 1024, 3);
  Post(port, "multipart/form-data; boundary=b", MultipartBody("b", "large.bin", big));
  EXPECT_TRUE(seenStreamIsFile);
  ASSERT_TRUE(WaitFor([&] { return saved == 1; }));
  EXPECT_EQ(ReadFile(dir.path / "large.bin"), big);
  // Over MinSize but not multipart, so it stays in memory. The flag was still true from the upload
  // before, so false shows that the handler ran again.
  Post(port, "application/x-www-form-urlencoded", std::string(2 * 1024 * 1024, 'a'));
  EXPECT_FALSE(seenStreamIsFile);
  // Options are changed between requests, not under one: wait until the last one has been let go entirely.
  ASSERT_TRUE(WaitFor([&] { return server->LockList().empty(); }));
  server->HTTPUploadFiles.StreamType = TwsPostStreamType::pstMemoryStream;
  Post(port, "multipart/form-data; boundary=b", MultipartBody("b", "mem.bin", big));
  EXPECT_FALSE(seenStreamIsFile);
  EXPECT_FALSE(std::filesystem::exists(dir.path / "mem.bin"));
  EXPECT_TRUE(BodyFiles(dir.path).empty());
}

TEST_F(UploadTest, BodyCutShortLeavesNothingBehind) {
  int port = Start();
  {
    RawClient c(port);
    std::string body = MultipartBody("b", "cut.bin", RandomBytes(100000, 4));
    c.Send("POST /file HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n");
    c.Send(body.substr(0, body.size() / 2));
    // Without this wait the client could leave before the body file was made, and the checks below
    // would pass without testing the clean-up.
    ASSERT_TRUE(WaitFor([&] { return !BodyFiles(dir.path).empty(); }));
  }  // the client goes away mid-body
  EXPECT_TRUE(WaitFor([&] { return BodyFiles(dir.path).empty(); }));
  EXPECT_FALSE(std::filesystem::exists(dir.path / "cut.bin"));
  EXPECT_EQ(commands, 0);
}

// A body that stops while its peer stays connected, declaring far more than it sends (so disk space is reserved
// ahead of it): abandoned after the body's idle limit, its file and the space reserved for it gone.
TEST_F(UploadTest, ABodyThatStopsIsAbandonedInTimeAndItsFileGoes) {
  server->Limits.BodyIdleTimeOut = 800;
  int port = Start();
  RawClient c(port);
  const std::string part = "--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"stall.bin\"\r\n\r\n";
  c.Send("POST /file HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=b\r\n"
         "Content-Length: 1073741824\r\n\r\n" + part + RandomBytes(200000, 5));
  ASSERT_TRUE(WaitFor([&] { return !BodyFiles(dir.path).empty(); }));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(c.WaitClosed(5000)) << "the stalled body is let go";
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4000));
  EXPECT_TRUE(WaitFor([&] { return BodyFiles(dir.path).empty(); }));
  EXPECT_FALSE(std::filesystem::exists(dir.path / "stall.bin"));
  EXPECT_EQ(commands, 0);
}

TEST_F(UploadTest, FullDiskIsAnErrorNotFileReceived) {
  // The process may write files of at most 1 MiB: the body file hits the limit mid-upload.
  signal(SIGXFSZ, SIG_IGN);
  // SIGXFSZ would end the process by default. Once it is ignored, a write past the limit fails
  // with an error that the server can report.
  rlimit old{}, lim{1 << 20, 1 << 20};
  getrlimit(RLIMIT_FSIZE, &old);
  // Only the soft limit is lowered. A process without privileges cannot raise its hard limit
  // again, so the old limits could not be put back.
  lim.rlim_max = old.rlim_max;
  setrlimit(RLIMIT_FSIZE, &lim);
  int port = Start();
  std::string r = Post(port, "multipart/form-data; boundary=b", MultipartBody("b", "full.bin", RandomBytes(3 << 20, 5)));
  // The limit holds for the whole process, server and later tests included, so it is lifted before
  // any check.
  setrlimit(RLIMIT_FSIZE, &old);
  EXPECT_EQ(StatusLine(r), "HTTP/1.1 500 Internal Server Error");
  EXPECT_EQ(r.find("File Received"), std::string::npos);
  EXPECT_EQ(commands, 0);
  EXPECT_TRUE(WaitFor([&] { return BodyFiles(dir.path).empty(); }));
  EXPECT_FALSE(std::filesystem::exists(dir.path / "full.bin"));
}

TEST_F(UploadTest, UnwritableSaveDirectoryFailsBeforeTheBody) {
  // This directory is never created, so the body file cannot be opened and the handler must not be
  // called.
  server->HTTPUploadFiles.SaveDirectory = dir.Dir() + "missing/";
  int port = Start();
  std::string r = Post(port, "multipart/form-data; boundary=b", MultipartBody("b", "x.bin", "x"));
  EXPECT_EQ(StatusLine(r), "HTTP/1.1 500 Internal Server Error");
  EXPECT_EQ(commands, 0);
}

TEST_F(UploadTest, TemporaryNamesNeverCollide) {
  // One slot per stream, sized up front. Thread t writes only slots t * 8 to t * 8 + 7 (thread 2
  // has 16 to 23), so no lock is needed.
  std::vector<std::unique_ptr<TkfxStream>> streams(64);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 8; ++i)
        streams[static_cast<std::size_t>(t * 8 + i)] =
            server->CreatePostStream("", "multipart/form-data; boundary=b");
    });
  for (auto& t : threads) t.join();
  // A set drops duplicates, so 64 entries mean that no two streams got the same name.
  std::set<std::string> names;
  for (auto& s : streams) {
    auto* f = dynamic_cast<TkfxFileStream*>(s.get());
    ASSERT_NE(f, nullptr);
    names.insert(f->FileName());
  }
  EXPECT_EQ(names.size(), 64u);
  streams.clear();
  for (auto& n : names) std::filesystem::remove(n);
}

// The body file becomes the uploaded file by a rename, which frees its name at once: another upload's body file
// may take that name before this request is done, and must not be touched by its clean-up.
TEST_F(UploadTest, ABodyFileNameTakenAgainIsLeftToItsNewOwner) {
  // Guards bodyName, which the handler writes and the saved event and the test body read.
  std::mutex lock;
  std::string bodyName;
  onGet = [&](TkfxContext&, TkfxHTTPRequestInfo& rq, TkfxHTTPResponseInfo& rs) {
    if (auto* f = dynamic_cast<TkfxFileStream*>(rq.PostStream.get())) {
      std::lock_guard<std::mutex> g(lock);
      bodyName = f->FileName();
    }
    rs.ContentText = "File Received";
  };
  server->OnUploadFileSaved = [&](const std::string&, std::int64_t) {
    std::lock_guard<std::mutex> g(lock);
    // Plays the other upload by making a file under the freed name. The temporary stream is closed
    // at the end of this statement, so the text is on file before saved is counted.
    std::ofstream(bodyName, std::ios::binary) << "another upload's body";
    ++saved;
  };
  const int port = Start();
  const std::string data = RandomBytes(100 * 1024, 7);
  EXPECT_NE(Post(port, "multipart/form-data; boundary=qq", MultipartBody("qq", "a.bin", data)).find("File Received"),
            std::string::npos);
  ASSERT_TRUE(WaitFor([&] { return saved == 1; }));
  server->SetActive(false);  // the request is over
  EXPECT_EQ(ReadFile(dir.path / "a.bin"), data);
  std::lock_guard<std::mutex> g(lock);
  ASSERT_FALSE(bodyName.empty());
  EXPECT_EQ(ReadFile(bodyName), "another upload's body");
}

// Several parts in one body, sent in uneven pieces so that delimiters and headers straddle the reads: every file
// lands whole under its own name, reported in body order, and nothing else is left in the folder.
TEST_F(UploadTest, SeveralFilesArriveWholeAndAreReportedInOrder) {
  std::mutex lock;
  std::vector<std::pair<std::string, std::int64_t>> reported;
  server->OnUploadFileSaved = [&](const std::string& path, std::int64_t size) {
    std::lock_guard<std::mutex> g(lock);
    reported.emplace_back(std::filesystem::path(path).filename().string(), size);
    ++saved;
  };
  const int port = Start();
  const std::string b = "----multi7";
  const std::string big = RandomBytes(3 * 1024 * 1024 + 5, 11);
  const std::string tricky = "\r\n--" + b.substr(0, 6) + "\r\n\r\n-" + b + "-x";  // near misses only
  auto part = [&](const std::string& disposition, const std::string& data) {
    return "--" + b + "\r\nContent-Disposition: form-data; " + disposition + "\r\n\r\n" + data + "\r\n";
  };
  const std::string body = part("name=\"title\"", "a field") + part("name=\"f\"; filename=\"big.bin\"", big) +
                           part("name=\"g\"; filename=\"empty.txt\"", "") +
                           part("name=\"h\"; filename=\"dir/tricky.txt\"", tricky) + "--" + b + "--\r\n";
  ASSERT_EQ(big.find("--" + b), std::string::npos);
  ASSERT_EQ(tricky.find("--" + b), std::string::npos);
  RawClient c(port);
  c.Send("POST /file HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=" + b +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
  for (std::size_t at = 0, step = 7; at < body.size(); at += step, step = step * 5 % 100003 + 1)
    c.Send(body.substr(at, step));
  EXPECT_NE(c.ReadAll(10000).find("File Received"), std::string::npos);
  ASSERT_TRUE(WaitFor([&] { return saved == 3; }));
  EXPECT_TRUE(WaitFor([&] { return BodyFiles(dir.path).empty(); }));
  {
    std::lock_guard<std::mutex> g(lock);
    const std::vector<std::pair<std::string, std::int64_t>> want = {
        {"big.bin", static_cast<std::int64_t>(big.size())}, {"empty.txt", 0},
        {"tricky.txt", static_cast<std::int64_t>(tricky.size())}};
    EXPECT_EQ(reported, want);
  }
  EXPECT_TRUE(ReadFile(dir.path / "big.bin") == big);
  EXPECT_EQ(ReadFile(dir.path / "empty.txt"), "");
  EXPECT_EQ(ReadFile(dir.path / "tricky.txt"), tricky);
  std::set<std::string> names;
  for (auto& e : std::filesystem::directory_iterator(dir.path)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"big.bin", "empty.txt", "tricky.txt"}));
}

TEST_F(UploadTest, TwentyConcurrentUploadsArriveWhole) {
  int port = Start();
  constexpr int kUploads = 20;
  std::vector<std::string> data(kUploads);
  // Size, seed and boundary differ for each upload, so mixed-up or cut data cannot compare equal.
  // The sizes run from 524,288 bytes to 602,169 for the last. All are filled before the threads
  // start and only read afterwards.
  for (int i = 0; i < kUploads; ++i) data[static_cast<std::size_t>(i)] = RandomBytes(512 * 1024 + static_cast<std::size_t>(i) * 4099, 100 + i);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < kUploads; ++i)
    threads.emplace_back([&, i] {
      std::string r = Post(port, "multipart/form-data; boundary=zz" + std::to_string(i),
                           MultipartBody("zz" + std::to_string(i), "f" + std::to_string(i) + ".bin", data[static_cast<std::size_t>(i)]));
      if (r.find("File Received") != std::string::npos) ++ok;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, kUploads);
  ASSERT_TRUE(WaitFor([&] { return saved == kUploads; }, 10000));
  for (int i = 0; i < kUploads; ++i)
    EXPECT_EQ(ReadFile(dir.path / ("f" + std::to_string(i) + ".bin")), data[static_cast<std::size_t>(i)]) << i;
  EXPECT_TRUE(WaitFor([&] { return BodyFiles(dir.path).empty(); }));
}

}  // namespace
}  // namespace corvane::testing
