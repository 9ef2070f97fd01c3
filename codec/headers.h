#pragma once
#include <atomic>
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

// A header list kept as one text while nobody looks at it: an idle connection's request and answer lines cost a
// single buffer instead of a string each. The lines are made again when first asked for, by any thread (they are
// published once, with a compare-exchange); reads of a list that never had lines make nothing. Pack is for the
// owner's thread, at a point where no other thread can be reading the list (as for any write to it).
class TkfxPackedHeaderList {
 public:
  TkfxPackedHeaderList() = default;
  ~TkfxPackedHeaderList() { delete list_.load(); }
  TkfxPackedHeaderList(const TkfxPackedHeaderList&) = delete;
  TkfxPackedHeaderList& operator=(const TkfxPackedHeaderList&) = delete;
  TkfxPackedHeaderList& operator=(TkfxHeaderList&& lines);

  // The lines, made from the packed text first when packed.
  TkfxHeaderList& List();
  const TkfxHeaderList& List() const;
  operator const TkfxHeaderList&() const { return List(); }
  // Joins the lines into one text (each followed by LF) and frees them; a list whose lines hold an LF stays as
  // it is.
  void Pack();
  bool Packed() const { return list_.load(std::memory_order_acquire) == nullptr && !packed_.empty(); }

  // TkfxHeaderList's members, as they were when this was one.
  void Add(std::string_view name, std::string_view value) { List().Add(name, value); }
  void AddLine(std::string_view line) { List().AddLine(line); }
  void AddStrings(const TkfxHeaderList& other) { List().AddStrings(other); }
  void SetValue(std::string_view name, std::string_view value) { List().SetValue(name, value); }
  std::string Values(std::string_view name) const { return List().Values(name); }
  bool Has(std::string_view name) const { return List().Has(name); }
  void Remove(std::string_view name) { List().Remove(name); }
  std::size_t Count() const { return List().Count(); }
  bool IsEmpty() const { return List().IsEmpty(); }
  const std::string& operator[](std::size_t i) const { return List()[i]; }
  std::string Name(std::size_t i) const { return List().Name(i); }
  std::string Value(std::size_t i) const { return List().Value(i); }
  const std::vector<std::string>& Lines() const { return List().Lines(); }
  std::string Text() const { return List().Text(); }
  void Clear();

 private:
  TkfxHeaderList* Unpack() const;
  mutable std::atomic<TkfxHeaderList*> list_{nullptr};  // owned; null while packed (or never filled)
  std::string packed_;
};

}  // namespace corvane
