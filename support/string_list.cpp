/*
 * Parses delimited text into a list of strings, joins the list back, and treats the same strings
 * as name=value pairs. The items are the only store: no table of names exists, so a lookup by name
 * scans from the front and splits each item again. Parsing and joining read the same delimiter,
 * quote and strict settings, so a round trip needs them unchanged in between. Values and SetValue
 * both start from IndexOfName.
 */
#include "support/string_list.h"

#include <utility>

#include "support/exceptions.h"
#include "support/text.h"

namespace corvane {

namespace {

bool IsBlank(char c) { return static_cast<unsigned char>(c) <= ' '; }

}  // namespace

// Each pass takes one item, then at most one delimiter. With strict off, "a b",c d gives a b, then
// c, then d: the quotes protect the first blank, while the second one splits.
void TkfxDelimitedStringList::SetDelimitedText(std::string_view text) {
  items_.clear();
  std::size_t p = 0;
  const std::size_t n = text.size();
  auto skipBlanks = [&] {
    if (!strict_) {
      while (p < n && IsBlank(text[p])) ++p;
    }
  };
  skipBlanks();
  while (p < n) {
    std::string item;
    if (!strict_ && text[p] == quoteChar_) {
      // Quoted item: a doubled quote stands for one; an unclosed quote runs to the end.
      ++p;
      while (p < n) {
        if (text[p] == quoteChar_) {
          if (p + 1 < n && text[p + 1] == quoteChar_) {
            item.push_back(quoteChar_);
            p += 2;
            continue;
          }
          ++p;
          break;
        }
        item.push_back(text[p++]);
      }
    } else {
      std::size_t start = p;
      while (p < n && text[p] != delimiter_ && (strict_ || !IsBlank(text[p]))) ++p;
      item.assign(text.substr(start, p - start));
    }
    items_.push_back(std::move(item));
    skipBlanks();
    if (p < n && text[p] == delimiter_) {
      ++p;
      // The loop stops at p == n, so the empty item after a final delimiter has to be added here.
      if (p == n) items_.emplace_back();  // "a," ends with an empty item
      skipBlanks();
    }
  }
}

std::string TkfxDelimitedStringList::DelimitedText() const {
  // Joined plainly, one empty item would give empty text, which parses back to no items; two
  // quotes keep it.
  if (items_.size() == 1 && items_[0].empty() && !strict_) return std::string(2, quoteChar_);
  std::string out;
  for (std::size_t i = 0; i < items_.size(); ++i) {
    if (i > 0) out.push_back(delimiter_);
    const std::string& s = items_[i];
    bool quote = false;
    if (!strict_) {
      for (char c : s) {
        if (IsBlank(c) || c == delimiter_ || c == quoteChar_) {
          quote = true;
          break;
        }
      }
    }
    if (!quote) {
      out += s;
      continue;
    }
    out.push_back(quoteChar_);
    for (char c : s) {
      if (c == quoteChar_) out.push_back(quoteChar_);
      out.push_back(c);
    }
    out.push_back(quoteChar_);
  }
  return out;
}

std::size_t TkfxDelimitedStringList::Add(std::string s) {
  items_.push_back(std::move(s));
  return items_.size() - 1;
}

// Must run before the vector is touched, since its operator[] and erase do not check.
void TkfxDelimitedStringList::CheckIndex(std::size_t index) const {
  if (index >= items_.size()) throw EkfxListError("List index out of bounds (" + std::to_string(index) + ")");
}

const std::string& TkfxDelimitedStringList::operator[](std::size_t index) const {
  CheckIndex(index);
  return items_[index];
}

std::string& TkfxDelimitedStringList::operator[](std::size_t index) {
  CheckIndex(index);
  return items_[index];
}

bool TkfxDelimitedStringList::Same(std::string_view a, std::string_view b) const {
  return caseSensitive_ ? a == b : SameText(a, b);
}

int TkfxDelimitedStringList::IndexOf(std::string_view s) const {
  for (std::size_t i = 0; i < items_.size(); ++i) {
    if (Same(items_[i], s)) return static_cast<int>(i);
  }
  return -1;
}

void TkfxDelimitedStringList::Delete(std::size_t index) {
  CheckIndex(index);
  items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(index));
}

std::string TkfxDelimitedStringList::Names(std::size_t index) const {
  CheckIndex(index);
  const std::string& s = items_[index];
  std::size_t pos = s.find(nameValueSeparator_);
  return pos == std::string::npos ? std::string() : s.substr(0, pos);
}

std::string TkfxDelimitedStringList::ValueFromIndex(std::size_t index) const {
  CheckIndex(index);
  const std::string& s = items_[index];
  std::size_t pos = s.find(nameValueSeparator_);
  return pos == std::string::npos ? std::string() : s.substr(pos + 1);
}

int TkfxDelimitedStringList::IndexOfName(std::string_view name) const {
  for (std::size_t i = 0; i < items_.size(); ++i) {
    std::string_view s = items_[i];
    std::size_t pos = s.find(nameValueSeparator_);
    // Items without a separator are passed over, so an empty name finds =x but not a plain x.
    if (pos != std::string_view::npos && Same(s.substr(0, pos), name)) return static_cast<int>(i);
  }
  return -1;
}

std::string TkfxDelimitedStringList::Values(std::string_view name) const {
  int i = IndexOfName(name);
  return i < 0 ? std::string() : ValueFromIndex(static_cast<std::size_t>(i));
}

void TkfxDelimitedStringList::SetValue(std::string_view name, std::string_view value) {
  int i = IndexOfName(name);
  if (value.empty()) {
    if (i >= 0) Delete(static_cast<std::size_t>(i));
    return;
  }
  // Built before the list changes, so name and value may be views into the item about to be
  // replaced.
  std::string item(name);
  item.push_back(nameValueSeparator_);
  item += value;
  if (i >= 0) {
    // The whole item is rebuilt in its old place and takes the spelling passed in: with case
    // ignored, setting a to 2 over A=1 leaves a=2.
    items_[static_cast<std::size_t>(i)] = std::move(item);
  } else {
    items_.push_back(std::move(item));
  }
}

}  // namespace corvane
