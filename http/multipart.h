#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "support/streams.h"

namespace corvane {

// Cuts the uploaded files out of a multipart/form-data body that was streamed to a file (or kept in memory).
// Only one block of the body is held in memory at a time; file contents are copied by the kernel when both
// ends are files.
class TkfxHTTPMultipartFormDataDecoder {
 public:
  int ReadBlockSize = 100000;  // bytes read per step while searching for a delimiter

  // Walks aStream once from position 0 and writes each uploaded file as aPath + its (last-component) name.
  // Each file appears atomically: it is written under a temporary name in the same folder and renamed into
  // place. Errors creating or writing an output throw EkfxStreamError; files written before stay.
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
