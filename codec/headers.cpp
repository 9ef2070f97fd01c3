#include "codec/headers.h"

#include <strings.h>

#include <cstring>
#include <memory>

namespace corvane {

namespace {
std::string_view TrimView(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}
bool NameIs(std::string_view line, std::string_view name) {
  // Most lines differ in their first character (a name is seldom preceded by blanks): no search for the colon.
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  if (!line.empty() && !name.empty() && line[0] != ' ' && line[0] != '\t' && lower(line[0]) != lower(name[0]))
    return false;
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view n = TrimView(line.substr(0, colon));
  return n.size() == name.size() && strncasecmp(n.data(), name.data(), n.size()) == 0;
}
}  // namespace

void TkfxHeaderList::Clear() {
  // Last line first, so that Adds in the same order take back the room of the same lines.
  for (auto l = lines_.rbegin(); l != lines_.rend() && spare_.lines.size() < Spare::kLines; ++l)
    if (l->capacity() <= Spare::kRoom) spare_.lines.push_back(std::move(*l));
  lines_.clear();
}

void TkfxHeaderList::Add(std::string_view name, std::string_view value) {
  std::string line;
  if (!spare_.lines.empty()) {
    line = std::move(spare_.lines.back());
    spare_.lines.pop_back();
    line.clear();
  }
  // Sized once and written in place: no growth checks per piece (every field of every request comes here).
  const std::size_t n = name.size(), v = value.size();
  line.resize(n + 2 + v);
  char* at = line.data();
  if (n > 0) std::memcpy(at, name.data(), n);
  at[n] = ':';
  at[n + 1] = ' ';
  if (v > 0) std::memcpy(at + n + 2, value.data(), v);
  lines_.push_back(std::move(line));
}

void TkfxHeaderList::AddLine(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  lines_.emplace_back(line);
}

void TkfxHeaderList::AddStrings(const TkfxHeaderList& other) {
  lines_.insert(lines_.end(), other.lines_.begin(), other.lines_.end());
}

void TkfxHeaderList::SetValue(std::string_view name, std::string_view value) {
  Remove(name);
  Add(name, value);
}

std::string TkfxHeaderList::Values(std::string_view name) const {
  for (const auto& l : lines_)
    if (NameIs(l, name)) return std::string(TrimView(std::string_view(l).substr(l.find(':') + 1)));
  return {};
}

bool TkfxHeaderList::Has(std::string_view name) const {
  for (const auto& l : lines_)
    if (NameIs(l, name)) return true;
  return false;
}

void TkfxHeaderList::Remove(std::string_view name) {
  std::erase_if(lines_, [&](const std::string& l) { return NameIs(l, name); });
}

std::string TkfxHeaderList::Name(std::size_t i) const {
  const std::string& l = lines_[i];
  auto colon = l.find(':');
  return std::string(TrimView(std::string_view(l).substr(0, colon == std::string::npos ? l.size() : colon)));
}

std::string TkfxHeaderList::Value(std::size_t i) const {
  const std::string& l = lines_[i];
  auto colon = l.find(':');
  if (colon == std::string::npos) return {};
  return std::string(TrimView(std::string_view(l).substr(colon + 1)));
}

std::string TkfxHeaderList::Text() const {
  std::string out;
  for (const auto& l : lines_) {
    out += l;
    out += "\r\n";
  }
  return out;
}

TkfxPackedHeaderList& TkfxPackedHeaderList::operator=(TkfxHeaderList&& lines) {
  Clear();
  List() = std::move(lines);
  return *this;
}

TkfxHeaderList* TkfxPackedHeaderList::Unpack() const {
  auto made = std::make_unique<TkfxHeaderList>();
  std::string_view rest(packed_);
  for (std::size_t lf; (lf = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(lf + 1))
    made->AddLine(rest.substr(0, lf));
  TkfxHeaderList* expected = nullptr;
  // Another reader may have made them meanwhile: its copy is the one everybody uses.
  if (list_.compare_exchange_strong(expected, made.get(), std::memory_order_acq_rel)) return made.release();
  return expected;
}

TkfxHeaderList& TkfxPackedHeaderList::List() {
  TkfxHeaderList* l = list_.load(std::memory_order_acquire);
  return l != nullptr ? *l : *Unpack();
}

const TkfxHeaderList& TkfxPackedHeaderList::List() const {
  static const TkfxHeaderList kNone;
  TkfxHeaderList* l = list_.load(std::memory_order_acquire);
  if (l != nullptr) return *l;
  return packed_.empty() ? kNone : *Unpack();
}

void TkfxPackedHeaderList::Pack() {
  TkfxHeaderList* l = list_.load(std::memory_order_acquire);
  if (l == nullptr) return;
  std::size_t size = 0;
  for (const auto& line : l->Lines()) {
    if (line.find('\n') != std::string::npos) return;
    size += line.size() + 1;
  }
  std::string text;
  text.reserve(size);
  for (const auto& line : l->Lines()) {
    text += line;
    text += '\n';
  }
  packed_ = std::move(text);
  list_.store(nullptr, std::memory_order_release);
  delete l;
}

void TkfxPackedHeaderList::Clear() {
  if (TkfxHeaderList* l = list_.load(std::memory_order_acquire)) l->Clear();
  std::string().swap(packed_);
}

}  // namespace corvane
