#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <typeinfo>

#include "http/multipart.h"
#include "server/ws_server.h"
#include "support/exceptions.h"
#include "support/text.h"

namespace corvane {

namespace {

// yyyymmddhhnnsszzz of the local time.
std::string TimeStamp17(std::int64_t msSinceEpoch) {
  std::time_t secs = static_cast<std::time_t>(msSinceEpoch / 1000);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d%03d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(msSinceEpoch % 1000));
  return buf;
}

// File parts whose places a body file keeps while it arrives (each with its name, up to 255 bytes).
constexpr std::size_t kMaxKnownParts = 1024;

std::int64_t NowMs() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return static_cast<std::int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

std::int64_t ParseLength(const std::string& s) {
  std::string t = Trim(s);
  if (t.empty() || t.size() > 18) return 0;
  std::int64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace

std::unique_ptr<TkfxStream> TkfxWSHTTPServer::CreatePostStream(const std::string& contentLength,
                                                               const std::string& contentType) {
  const TkfxHTTPUploadFilesServer& opt = HTTPUploadFiles;
  if (opt.StreamType != TwsPostStreamType::pstFileStream) return nullptr;
  std::int64_t declared = 0;
  if (opt.MinSize > 0) declared = ParseLength(contentLength);
  if (opt.MinSize > 0 && declared < opt.MinSize) return nullptr;
  if (!TextContains(contentType, "multipart/form-data")) return nullptr;
  // Created exclusively: two requests in the same millisecond must never share a file. A taken name
  // moves on to the next millisecond's name instead of waiting for the clock.
  std::int64_t ms = NowMs();
  for (int attempt = 0;; ++attempt, ++ms) {
    std::string name = opt.SaveDirectory + TimeStamp17(ms) + ".kfx_ps";
    try {
      auto stream = std::make_unique<TkfxFileStream>(name, TkfxFileMode::fmCreateExclusive, 0600);
      // The body file is deleted after extraction, so its on-disk layout is ours to choose: starting it at the
      // uploaded file's data lets that file be renamed into place instead of copied.
      if (opt.RemoveBoundaries) {
        const std::string boundary = GetMultipartBoundary(contentType);
        stream->SetSplitHead(boundary);
        // The body file goes after the extraction (or is cut to the uploaded file): space reserved past its end
        // never stays behind.
        const std::int64_t declared = ParseLength(contentLength);
        stream->SetPreallocate(declared > 0 ? declared : -1);
        // The parts are found while the body arrives, so that the extraction does not read it back. A body of more
        // file parts than kept here is walked again instead.
        if (!boundary.empty()) stream->SetTap(std::make_unique<TkfxMultipartScanner>(boundary, kMaxKnownParts));
      }
      return stream;
    } catch (const EkfxStreamError&) {
      if (errno != EEXIST || attempt > 100000) throw;
    }
  }
}

void TkfxWSHTTPServer::OnServerCreatePostStreamEvent(TkfxContext& ctx, const TkfxHeaderList& headers,
                                                     std::unique_ptr<TkfxStream>& stream) {
  if (OnCreatePostStream) {
    OnCreatePostStream(ctx, headers, stream);
    if (stream) return;
  }
  auto s = CreatePostStream(headers.Values("Content-Length"), headers.Values("Content-Type"));
  if (s) stream = std::move(s);
}

void TkfxWSHTTPServer::OnServerDoneWithPostStreamEvent(TkfxContext& /*ctx*/, TkfxHTTPRequestInfo& req,
                                                       bool& mayFree) {
  TkfxStream* stream = req.PostStream.get();
  if (!stream || HTTPUploadFiles.StreamType != TwsPostStreamType::pstFileStream ||
      typeid(*stream) != typeid(TkfxFileStream))
    return;
  auto* file = static_cast<TkfxFileStream*>(stream);
  std::string fileName = file->FileName();
  // A body that did not arrive whole, or a request the gate refused, yields no files and leaves no body file.
  if (!req.PostStreamComplete || !req.AuthorizationPassed) {
    req.PostStream.reset();
    ::unlink(fileName.c_str());
    mayFree = false;
    return;
  }
  if (!HTTPUploadFiles.RemoveBoundaries) return;
  std::string boundary = GetMultipartBoundary(req.ContentType);
  TkfxHTTPMultipartFormDataDecoder decoder;
  decoder.OnFileSaved = OnUploadFileSaved;
  file->SetPosition(0);
  try {
    decoder.ExtractFiles(*file, boundary, HTTPUploadFiles.SaveDirectory);
  } catch (...) {
    // The body stays on disk for whoever looks into the failure: whole, exactly as it was received.
    try {
      file->KeepWholeBody();
    } catch (const std::exception&) {
    }
    throw;
  }
  // Where the extraction renamed the body file into the uploaded one, its old name is free again and may already
  // be another upload's body file: only a body file still under its name is ours to delete.
  const bool stillThere = file->FileName() == fileName;
  req.PostStream.reset();
  if (stillThere) ::unlink(fileName.c_str());
  mayFree = false;
}

}  // namespace corvane
