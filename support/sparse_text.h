#pragma once
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace corvane {

// A text most objects never set (a connection's close reason, its last error, a sub-protocol it never chose):
// empty, it costs one pointer and no allocation, where a std::string costs 32 bytes in every connection. It reads
// and is written like a std::string (it converts to one), so a field can be one without its users changing.
// Like a std::string, it is not safe to write while another thread reads it.
class TkfxSparseText {
 public:
  TkfxSparseText() = default;
  TkfxSparseText(std::string_view s) { Assign(s); }  // (implicit, as a std::string is made from a text)
  TkfxSparseText(const std::string& s) { Assign(s); }
  TkfxSparseText(const char* s) { Assign(s); }
  TkfxSparseText(const TkfxSparseText& other) { Assign(other.str()); }
  TkfxSparseText(TkfxSparseText&&) noexcept = default;
  TkfxSparseText& operator=(const TkfxSparseText& other) {
    if (this != &other) Assign(other.str());
    return *this;
  }
  TkfxSparseText& operator=(TkfxSparseText&&) noexcept = default;
  TkfxSparseText& operator=(std::string s) {
    if (s.empty())
      text_.reset();
    else if (text_)
      *text_ = std::move(s);
    else
      text_ = std::make_unique<std::string>(std::move(s));
    return *this;
  }
  TkfxSparseText& operator=(std::string_view s) {
    Assign(s);
    return *this;
  }
  TkfxSparseText& operator=(const char* s) {
    Assign(s);
    return *this;
  }

  const std::string& str() const { return text_ ? *text_ : Empty(); }
  operator const std::string&() const { return str(); }
  operator std::string_view() const { return str(); }
  // The text to change in place (made, empty, when there is none yet).
  std::string& Mutable() {
    if (!text_) text_ = std::make_unique<std::string>();
    return *text_;
  }

  bool empty() const { return !text_ || text_->empty(); }
  std::size_t size() const { return text_ ? text_->size() : 0; }
  std::size_t length() const { return size(); }
  const char* c_str() const { return str().c_str(); }
  const char* data() const { return str().data(); }
  void clear() { text_.reset(); }
  template <class... A>
  std::size_t find(A&&... a) const {
    return str().find(std::forward<A>(a)...);
  }
  std::string substr(std::size_t pos = 0, std::size_t n = std::string::npos) const { return str().substr(pos, n); }
  TkfxSparseText& operator+=(std::string_view s) {
    if (!s.empty()) Mutable() += s;
    return *this;
  }
  TkfxSparseText& operator+=(char c) {
    Mutable() += c;
    return *this;
  }
  void push_back(char c) { Mutable().push_back(c); }

  friend bool operator==(const TkfxSparseText& a, std::string_view b) { return std::string_view(a.str()) == b; }
  friend std::string operator+(const TkfxSparseText& a, std::string_view b) { return a.str() + std::string(b); }
  friend std::string operator+(std::string_view a, const TkfxSparseText& b) { return std::string(a) + b.str(); }

 private:
  void Assign(std::string_view s) {
    if (s.empty())
      text_.reset();
    else if (text_)
      text_->assign(s);
    else
      text_ = std::make_unique<std::string>(s);
  }
  static const std::string& Empty() {
    static const std::string kEmpty;
    return kEmpty;
  }
  std::unique_ptr<std::string> text_;
};

}  // namespace corvane
