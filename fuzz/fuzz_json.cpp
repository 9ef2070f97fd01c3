// fuzz-sources: json/json.cpp
// Any bytes are read and written; that text must read back without fault and write back identically, since the
// reader keeps names, strings and numbers exactly as written. The escapers must give text that stays one
// JSON string: printable ASCII that reads back unchanged inside quotes.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "json/json.h"

namespace {

using corvane::TkfxJSON;

bool PrintableAscii(std::string_view text) {
  for (const char c : text) {
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

void CheckEscapedReadsBack(const std::string& escaped) {
  TkfxJSON list;
  if (!list.Read("[\"" + escaped + "\"]") || list.Count() != 1 || list.GetItem(0)->ValueText() != escaped) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  TkfxJSON first;
  first.Read(input);
  const std::string written = first.Text();
  TkfxJSON second;
  if (!second.Read(written)) abort();
  if (second.Text() != written) abort();

  const std::string token = corvane::EscapeJSONString(input);
  if (!PrintableAscii(token)) abort();
  CheckEscapedReadsBack(token);

  TkfxJSON escaping;
  escaping.SetEscapeStrings(true);
  const std::string value = escaping.AddPair("k", input)->ValueText();
  // DEL is the one character AddPair keeps; everything else must be printable ASCII as above.
  for (const char c : value) {
    if ((c < 0x20 || c > 0x7E) && c != 0x7F) abort();
  }
  CheckEscapedReadsBack(value);
  return 0;
}
