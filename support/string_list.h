#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// A list of strings that reads and writes delimited text and name=value pairs.
// Not thread-safe. Index errors throw EkfxListError.
class TkfxDelimitedStringList {
 public:
  TkfxDelimitedStringList() = default;

  char Delimiter() const { return delimiter_; }
  void SetDelimiter(char c) { delimiter_ = c; }
  // true (default): only the delimiter splits and nothing is quoted.
  // false: blanks (chars <= ' ') split too, QuoteChar groups ("a b" stays one item, "" inside
  // quotes is one quote), and joining quotes items that need it.
  bool StrictDelimiter() const { return strict_; }
  void SetStrictDelimiter(bool value) { strict_ = value; }
  char QuoteChar() const { return quoteChar_; }
  void SetQuoteChar(char c) { quoteChar_ = c; }
  char NameValueSeparator() const { return nameValueSeparator_; }
  void SetNameValueSeparator(char c) { nameValueSeparator_ = c; }
  // Applies to IndexOf and IndexOfName; false (default) compares ASCII case-insensitively.
  bool CaseSensitive() const { return caseSensitive_; }
  void SetCaseSensitive(bool value) { caseSensitive_ = value; }

  // Replaces the contents. "" gives no items; a trailing delimiter gives a trailing empty item.
  void SetDelimitedText(std::string_view text);
  std::string DelimitedText() const;

  std::size_t Add(std::string s);  // returns the new item's index
  std::size_t Count() const { return items_.size(); }
  const std::string& operator[](std::size_t index) const;
  std::string& operator[](std::size_t index);
  void Clear() { items_.clear(); }
  int IndexOf(std::string_view s) const;  // -1 when absent
  void Delete(std::size_t index);
  const std::vector<std::string>& Items() const { return items_; }

  // Name part of item i: text before the first separator, "" when it has none.
  std::string Names(std::size_t index) const;
  // Value part of item i: text after the first separator, "" when it has none.
  std::string ValueFromIndex(std::size_t index) const;
  std::string Values(std::string_view name) const;  // "" when the name is absent
  // Replaces the first item with that name, or appends one; an empty value deletes the item.
  void SetValue(std::string_view name, std::string_view value);
  int IndexOfName(std::string_view name) const;  // -1 when absent

 private:
  bool Same(std::string_view a, std::string_view b) const;
  void CheckIndex(std::size_t index) const;

  std::vector<std::string> items_;
  char delimiter_ = ',';
  char quoteChar_ = '"';
  char nameValueSeparator_ = '=';
  bool strict_ = true;
  bool caseSensitive_ = false;
};

}  // namespace corvane
