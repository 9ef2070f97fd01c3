/*
 * Walks a table ended by a null name and returns the data of the first exact match, or nullopt.
 */
#include "resources/resources.h"

#include <string_view>

namespace corvane::resources {
extern const Entry kEntries[];

std::optional<std::string_view> Find(std::string_view name) {
  for (const Entry* e = kEntries; e->name != nullptr; ++e)
    if (name == e->name) return e->data;
  return std::nullopt;
}
}  // namespace corvane::resources
