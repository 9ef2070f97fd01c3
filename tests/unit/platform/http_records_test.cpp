#include "platform/http_records.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

// The type comes from the last segment's extension, in any case; a dot in a folder's name, a name without one and
// extensions the table does not know are all octets.
TEST(MIMETypeTest, ByTheLastSegmentsExtensionInAnyCase) {
  const struct {
    const char* name;
    const char* type;
  } cases[] = {{"/index.html", "text/html"},
               {"/A/B.HTML", "text/html"},
               {"x.woff2", "font/woff2"},
               {"a.JpEg", "image/jpeg"},
               {"archive.tar.gz", "application/gzip"},
               {"dir\\style.css", "text/css"},
               {"/dir.js/file", "application/octet-stream"},
               {"dir.css\\file", "application/octet-stream"},
               {"/noext", "application/octet-stream"},
               {"/file.", "application/octet-stream"},
               {"/.htaccess", "application/octet-stream"},
               {"/a.toolong", "application/octet-stream"},
               {"/a.xyz", "application/octet-stream"},
               {"", "application/octet-stream"}};
  for (const auto& c : cases) {
    EXPECT_EQ(MIMETypeOfFile(c.name), c.type) << c.name;
    EXPECT_EQ(GetMIMETypeFromFile(c.name), c.type) << c.name;
  }
}

}  // namespace
}  // namespace corvane
