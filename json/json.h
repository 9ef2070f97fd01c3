#pragma once
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace corvane {

// A small JSON document model that keeps what it reads verbatim: names, strings (escapes and all) and
// numbers are stored as the source text, so a document read and written back keeps them byte for byte.
// Nothing is decoded here; callers that need the characters behind escapes decode them themselves.
// Not thread-safe. Handles are shared: a node or document may be held by several owners, but a node must
// never end up inside its own child documents (the writer would not terminate).

enum class TkfxJSONtype {
  kfxJSONUndefined,
  kfxJSONObject,
  kfxJSONList,
  kfxJSONString,
  kfxJSONNumber,
  kfxJSONBoolean,
  kfxJSONNull
};

using TkfxJSONValue = std::variant<std::monostate, std::string, std::int32_t, std::int64_t, double, bool>;

class TkfxJSON;
class TkfxObjectJSON;
using IkfxJSON = std::shared_ptr<TkfxJSON>;
using IkfxObjectJSON = std::shared_ptr<TkfxObjectJSON>;

// Nesting deeper than this (the top-level object or list is level 1) makes Read fail, so hostile input
// cannot exhaust the stack.
inline constexpr int kJSONMaxDepth = 512;

// One named value. Object and list nodes carry their content in a child document.
class TkfxObjectJSON {
 public:
  TkfxObjectJSON() = default;
  TkfxObjectJSON(std::string name, TkfxJSONtype type, TkfxJSONValue value = {})
      : name_(std::move(name)), type_(type), value_(std::move(value)) {}
  TkfxObjectJSON(const TkfxObjectJSON&) = delete;
  TkfxObjectJSON& operator=(const TkfxObjectJSON&) = delete;

  // The child document, created empty on first use; creating it makes any kind but a list an object.
  IkfxJSON JSONObject();
  void SetJSONObject(IkfxJSON document) { child_ = std::move(document); }
  TkfxJSONtype JSONType() const { return type_; }
  void SetJSONType(TkfxJSONtype type) { type_ = type; }

  // Shortcuts into the child document (created as JSONObject does).
  IkfxObjectJSON GetNode(std::string_view name);
  void SetNode(std::string_view name, IkfxObjectJSON node);
  IkfxObjectJSON GetItem(std::size_t index);
  void SetItem(std::size_t index, IkfxObjectJSON node);

  // Object: the child's text. List: the child's text as a list. Other kinds: the stored value.
  TkfxJSONValue Value();
  // Value() as text: strings as stored, numbers as the writer writes them, "true"/"false", "" for none.
  std::string ValueText();
  // Replaces the stored value only; the kind and the child stay.
  void SetValue(TkfxJSONValue value) { value_ = std::move(value); }

  std::size_t Count() const;  // nodes of the child; never creates it
  const std::string& Name() const { return name_; }
  void SetName(std::string name) { name_ = std::move(name); }
  void Clear() { child_.reset(); }
  // A string node is written in quotes unless its text already starts with one or this is cleared.
  bool Quoted() const { return quoted_; }
  void SetQuoted(bool value) { quoted_ = value; }

 private:
  friend class TkfxJSON;
  std::string StoredValueText() const;

  std::string name_;
  TkfxJSONtype type_ = TkfxJSONtype::kfxJSONUndefined;
  TkfxJSONValue value_;
  IkfxJSON child_;
  bool quoted_ = true;
};

// An ordered list of nodes: the members of an object, or the items of a list (IsArray, empty names).
class TkfxJSON {
 public:
  TkfxJSON();
  virtual ~TkfxJSON();
  TkfxJSON(const TkfxJSON&) = delete;
  TkfxJSON& operator=(const TkfxJSON&) = delete;

  std::size_t Count() const { return nodes_.size(); }
  // First node with exactly that name; null when there is none.
  IkfxObjectJSON GetNode(std::string_view name) const;
  // Replaces the first node of that name; does nothing when there is none or node is null.
  void SetNode(std::string_view name, IkfxObjectJSON node);
  IkfxObjectJSON GetItem(std::size_t index) const;       // null when index >= Count
  void SetItem(std::size_t index, IkfxObjectJSON node);  // only when index < Count and node is not null
  // Appends without looking the name up (duplicates allowed, as when reading); ignores null.
  void AddNode(IkfxObjectJSON node);

  bool IsArray() const { return isArray_; }
  void SetIsArray(bool value) { isArray_ = value; }
  // When set, new nodes get escaped names, and AddPair's texts are escaped too.
  bool EscapeStrings() const { return escapeStrings_; }
  void SetEscapeStrings(bool value) { escapeStrings_ = value; }

  // Each AddPair/AddObject/AddArray first looks for a node with that name; when one exists only its
  // value is replaced by the argument (kind unchanged, nothing escaped or read) and it is returned.
  // A text starting with '{' or '[' is written unquoted, as embedded JSON.
  IkfxObjectJSON AddPair(std::string_view name, std::string_view value);
  IkfxObjectJSON AddPair(std::string_view name, const char* value);  // keeps literals off the bool overload
  IkfxObjectJSON AddPair(std::string_view name, std::int32_t value);
  IkfxObjectJSON AddPair(std::string_view name, std::int64_t value);
  IkfxObjectJSON AddPair(std::string_view name, double value);
  IkfxObjectJSON AddPair(std::string_view name, bool value);
  // Any other integer type, so that e.g. unsigned or long long arguments are not ambiguous.
  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, std::int32_t> && !std::same_as<T, std::int64_t>) IkfxObjectJSON
      AddPair(std::string_view name, T value) {
    if constexpr (std::is_signed_v<T>) {
      return AddPair(name, static_cast<std::int64_t>(value));
    } else {
      return AddUnsignedPair(name, static_cast<std::uint64_t>(value));
    }
  }
  IkfxObjectJSON AddObject(std::string_view name, std::string_view text);  // text is read into the child
  IkfxObjectJSON AddArray(std::string_view name, std::string_view text);   // a list node; text read as above

  void Clear() { nodes_.clear(); }
  // Replaces the contents with what the text holds. A list only when its very first character is '['.
  // Tolerant (optional commas, '#' comments, any case of true/false/null); never throws. On malformed
  // input the nodes read before the fault stay and false is returned.
  bool Read(std::string_view text);
  // Compact text, no white space.
  std::string Text() const;

 protected:
  virtual std::string WriteNodeText(TkfxObjectJSON& node, bool valueOnly) const;

 private:
  IkfxObjectJSON AddUnsignedPair(std::string_view name, std::uint64_t value);
  IkfxObjectJSON FindNode(std::string_view name) const;
  IkfxObjectJSON NewNode(std::string_view name, TkfxJSONtype type, TkfxJSONValue value);
  void AppendText(std::string& out) const;
  void AppendNodeText(std::string& out, TkfxObjectJSON& node, bool valueOnly) const;

  std::vector<IkfxObjectJSON> nodes_;
  bool isArray_ = false;
  bool escapeStrings_ = false;
};

// For building JSON text by hand (tokens): quote, solidus, backslash and control characters escaped,
// everything outside printable ASCII written as \uXXXX UTF-16 units (ill-formed UTF-8 as \uFFFD).
std::string EscapeJSONString(std::string_view text);

IkfxJSON NewJSONDocument();
void ReleaseJSONDocument(IkfxJSON& document);

}  // namespace corvane
