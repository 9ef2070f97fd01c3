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
  // The lines' room is kept for the next Adds (a reused record is filled with much the same fields again).
  void Clear();

 private:
  // Cleared lines kept for reuse: a few short ones, so a list keeps little after a peer's large block. A copy of
  // the list starts without any.
  struct Spare {
    static constexpr std::size_t kLines = 32, kRoom = 256;
    std::vector<std::string> lines;
    Spare() = default;
    Spare(const Spare&) {}
    Spare& operator=(const Spare&) { return *this; }
    Spare(Spare&&) noexcept = default;
    Spare& operator=(Spare&&) noexcept = default;
  };
  std::vector<std::string> lines_;
  Spare spare_;
};

}  // namespace corvane
