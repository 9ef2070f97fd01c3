#pragma once
#include <optional>
#include <string_view>

namespace corvane::resources {

struct Entry {
  const char* name;
  std::string_view data;
};

// Built-in files compiled into the binary, looked up by their path under resources/files.
std::optional<std::string_view> Find(std::string_view name);

}  // namespace corvane::resources
