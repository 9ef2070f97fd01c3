#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// Ordered "Name: value" lines as they travel in HTTP heads; names compare case-insensitively.
class TkfxHeaderList {
 public:
  void Add(std::string_view name, std::string_view value);
  void AddLine(std::string_view line);  // "Name: value"
  void AddStrings(const TkfxHeaderList& other);
  // Replaces every line of that name by one (or adds it).
  void SetValue(std::string_view name, std::string_view value);
  std::string Values(std::string_view name) const;  // first value, "" when absent
  bool Has(std::string_view name) const;
  void Remove(std::string_view name);
  std::size_t Count() const { return lines_.size(); }
  void Reserve(std::size_t n) { lines_.reserve(n); }
  bool IsEmpty() const { return lines_.empty(); }
  const std::string& operator[](std::size_t i) const { return lines_[i]; }
  std::string Name(std::size_t i) const;
  std::string Value(std::size_t i) const;
  const std::vector<std::string>& Lines() const { return lines_; }
  std::string Text() const;  // every line followed by CR LF
  void Clear() { lines_.clear(); }

 private:
  std::vector<std::string> lines_;
};

}  // namespace corvane
