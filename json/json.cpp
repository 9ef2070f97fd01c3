/*
 * Reads, holds and writes JSON as a tree in which each document is an ordered list of nodes, and
 * an object or list node keeps its content in a child document. Reading clears the document, then
 * one recursive pass with a single shared position slices names and values out of the source text
 * and appends them as nodes. Writing walks the tree the other way and appends to one string, with
 * documents and nodes calling each other for each nested level. Values set from code are stored in
 * their own type and become text only when written. Escaping is separate from both passes: it
 * happens when nodes are added to a document that asks for it, or when a caller escapes a token
 * itself.
 */
#include "json/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <typeinfo>

namespace corvane {

namespace {

// Writes one UTF-16 unit as four hex digits, so unit must not exceed 0xFFFF; Escape splits larger
// code points before calling.
void AppendUnit(std::string& out, std::uint32_t unit) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += "\\u";
  out += kHex[(unit >> 12) & 15];
  out += kHex[(unit >> 8) & 15];
  out += kHex[(unit >> 4) & 15];
  out += kHex[unit & 15];
}

// Decodes the UTF-8 sequence at text[i] and steps past it. An ill-formed sequence gives U+FFFD for its
// longest valid-looking start (at least one byte), so a bad byte never swallows the characters after it.
char32_t DecodeUtf8(std::string_view text, std::size_t& i) {
  // The caller guarantees i < text.size(). Escape comes here only for bytes from 0x80 up, since an
  // ASCII lead would fall to the last branch and give U+FFFD.
  const auto lead = static_cast<unsigned char>(text[i++]);
  std::size_t more;
  char32_t cp;
  unsigned char low = 0x80, high = 0xBF;  // range of the second byte; narrowed to refuse overlongs and surrogates
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII. Together
  // with stray continuation bytes and leads above 0xF4 they end in the last branch.
  if (lead >= 0xC2 && lead <= 0xDF) {
    more = 1;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    more = 2;
    cp = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    more = 3;
    cp = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0xFFFD;
  }
  for (; more > 0; --more) {
    if (i >= text.size()) return 0xFFFD;
    const auto c = static_cast<unsigned char>(text[i]);
    // The refused byte is not stepped over. For E2 82 41 the first two bytes give one U+FFFD and
    // the next call starts at 41, the letter A.
    if (c < low || c > high) return 0xFFFD;
    cp = (cp << 6) | (c & 0x3F);
    ++i;
    // Only the second byte has a narrowed range; later continuation bytes may be anything from
    // 0x80 to 0xBF.
    low = 0x80;
    high = 0xBF;
  }
  return cp;
}

// The two escapers differ only in DEL: node values keep it, hand-built tokens stay printable ASCII.
std::string Escape(std::string_view text, bool escapeDelete) {
  std::string out;
  // Only a first guess at the size: a two-byte character grows to six characters, so the string
  // may still reallocate.
  out.reserve(text.size() + text.size() / 8);
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      // This moves i past the whole sequence, which is why the branch continues before the ++i
      // meant for single bytes.
      char32_t cp = DecodeUtf8(text, i);
      if (cp >= 0x10000) {
        // Code points past 0xFFFF need a surrogate pair. U+1F600 less 0x10000 is 0xF600; its upper
        // bits give 0xD800 + 0x3D = D83D and its low ten bits give 0xDC00 + 0x200 = DE00.
        cp -= 0x10000;
        AppendUnit(out, 0xD800 + (cp >> 10));
        AppendUnit(out, 0xDC00 + (cp & 0x3FF));
      } else {
        AppendUnit(out, cp);
      }
      continue;
    }
    ++i;
    switch (c) {
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      case '"':
      case '/':
      case '\\':
        out += '\\';
        out += static_cast<char>(c);
        break;
      default:
        if (c < 0x20 || (c == 0x7F && escapeDelete)) {
          AppendUnit(out, c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

// Fifteen significant digits hide binary rounding noise: 0.1 + 0.2 is written as 0.3. The price is
// that a double needing 16 or 17 digits does not read back as exactly the same value.
std::string DoubleText(double value) {
  // There is no JSON number for these; null keeps the text readable.
  if (!std::isfinite(value)) return "null";
  // The longest result, a sign, 15 digits with a point and an exponent such as e-308, takes 22
  // characters, so to_chars cannot run out of room and its error code is not looked at.
  char buffer[32];
  // to_chars ignores the locale, so the decimal separator is always '.'.
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 15);
  return std::string(buffer, result.ptr);
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// Recursive descent over the source text. Values are sliced out as written; nothing is decoded.
// Every failure unwinds straight to Read, so no text is scanned twice: linear in the input.
class TJSONReader {
 public:
  // Only a view is kept, so the source text must outlive the reader.
  explicit TJSONReader(std::string_view text) : text_(text) {}

  // Reads "{...}" (or "[...]" for a list) into document; depth counts this level.
  bool ReadMembers(TkfxJSON& document, bool list, int depth) {
    // On failure only the position goes back; nodes already added to document stay there, which is
    // what lets Read keep the part before the fault.
    const std::size_t start = pos_;
    if (ReadMembersAt(document, list, depth)) return true;
    pos_ = start;
    return false;
  }

 private:
  bool AtEnd() const { return pos_ >= text_.size(); }
  bool At(char c) const { return pos_ < text_.size() && text_[pos_] == c; }

  bool ReadMembersAt(TkfxJSON& document, bool list, int depth) {
    SkipBlanks();
    if (!At(list ? '[' : '{')) return false;
    ++pos_;
    const char close = list ? ']' : '}';
    // Each turn reads one member and at most one comma after it. So [1 2] and [1,] are accepted,
    // while in [1,,2] the second comma reaches ReadValue and is refused.
    for (;;) {
      SkipBlanks();
      if (AtEnd()) return false;
      if (At(close)) {
        ++pos_;
        return true;
      }
      std::string name;
      if (!list) {
        // Only quoted names: a bare one could not be written back as it was read.
        if (!At('"') || !ScanString(name)) return false;
        SkipBlanks();
        if (!At(':')) return false;
        ++pos_;
        SkipBlanks();
      }
      if (!ReadValue(document, std::move(name), depth)) return false;
      SkipBlanks();
      if (At(',')) ++pos_;  // commas are optional, and one may trail
    }
  }

  // Expects blanks already skipped. The first character alone picks the kind, and a node is added
  // only once its value has been read completely.
  bool ReadValue(TkfxJSON& document, std::string name, int depth) {
    if (AtEnd()) return false;
    const char c = text_[pos_];
    std::string text;
    TkfxJSONtype type;
    if (c == '"') {
      if (!ScanString(text)) return false;
      type = TkfxJSONtype::kfxJSONString;
    } else if (c == '+' || c == '-' || IsDigit(c)) {
      if (!ScanNumber(text)) return false;
      type = TkfxJSONtype::kfxJSONNumber;
    } else if (c == 't' || c == 'T' || c == 'f' || c == 'F' || c == 'n' || c == 'N') {
      const bool isNull = c == 'n' || c == 'N';
      // The text stored is this lower-case word and not the source slice, so TRUE is written back
      // as true.
      text = isNull ? "null" : (c == 't' || c == 'T') ? "true" : "false";
      if (!ScanWord(text)) return false;
      type = isNull ? TkfxJSONtype::kfxJSONNull : TkfxJSONtype::kfxJSONBoolean;
    } else if (c == '{' || c == '[') {
      // depth is the level of the enclosing document, so members at level 512 may hold plain
      // values but no further object or list.
      if (depth >= kJSONMaxDepth) return false;
      const bool list = c == '[';
      auto node = std::make_shared<TkfxObjectJSON>(std::move(name),
                                                   list ? TkfxJSONtype::kfxJSONList : TkfxJSONtype::kfxJSONObject);
      // The child is filled before the node joins its parent. A fault inside a nested object or
      // list therefore drops that whole container, while the siblings before it stay.
      if (!ReadMembers(*node->JSONObject(), list, depth + 1)) return false;
      document.AddNode(std::move(node));
      return true;
    } else {
      return false;
    }
    document.AddNode(std::make_shared<TkfxObjectJSON>(std::move(name), type, TkfxJSONValue(std::move(text))));
    return true;
  }

  // A '#' comment runs through the next line feed, or to the end of the text when there is none.
  void SkipBlanks() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r') {
        ++pos_;
      } else if (c == '#') {
        const std::size_t lf = text_.find('\n', pos_);
        pos_ = lf == std::string_view::npos ? text_.size() : lf + 1;
      } else {
        break;
      }
    }
  }

  // At the opening quote; out gets the text between the quotes as written.
  bool ScanString(std::string& out) {
    std::size_t i = pos_ + 1;
    while (i < text_.size()) {
      const char c = text_[i];
      if (c == '"') {
        out.assign(text_.substr(pos_ + 1, i - pos_ - 1));
        pos_ = i + 1;
        return true;
      }
      if (c != '\\') {
        ++i;
      } else {
        // Whatever is escaped cannot end the string; a \u escape too short to fit runs past the end.
        i += i + 1 < text_.size() && text_[i + 1] == 'u' ? 6 : 2;
      }
    }
    return false;
  }

  // Fails when there is no digit at all, which is how ScanNumber refuses "1." and "1e".
  bool ScanDigits(std::size_t& i) const {
    const std::size_t first = i;
    while (i < text_.size() && IsDigit(text_[i])) ++i;
    return i > first;
  }

  // ReadValue calls this only at a sign or a digit, so the first access is in range. A leading '+'
  // and leading zeros pass and are kept as written; pos_ moves only on success.
  bool ScanNumber(std::string& out) {
    std::size_t i = pos_;
    if (text_[i] == '+' || text_[i] == '-') ++i;
    if (!ScanDigits(i)) return false;
    if (i < text_.size() && text_[i] == '.') {
      ++i;
      if (!ScanDigits(i)) return false;
    }
    if (i < text_.size() && (text_[i] == 'e' || text_[i] == 'E')) {
      ++i;
      if (i < text_.size() && (text_[i] == '+' || text_[i] == '-')) ++i;
      if (!ScanDigits(i)) return false;
    }
    out.assign(text_.substr(pos_, i - pos_));
    pos_ = i;
    return true;
  }

  // word is lower case; the source may use any case.
  bool ScanWord(std::string_view word) {
    // pos_ never passes the end of the text, so the subtraction cannot wrap; the check keeps the
    // loop below in range.
    if (text_.size() - pos_ < word.size()) return false;
    for (std::size_t k = 0; k < word.size(); ++k) {
      char c = text_[pos_ + k];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != word[k]) return false;
    }
    pos_ += word.size();
    return true;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

bool IsContainer(TkfxJSONtype type) {
  return type == TkfxJSONtype::kfxJSONObject || type == TkfxJSONtype::kfxJSONList;
}

}  // namespace

// ---- TkfxObjectJSON ----

IkfxJSON TkfxObjectJSON::JSONObject() {
  if (!child_) {
    child_ = std::make_shared<TkfxJSON>();
    // A list keeps its kind. For the others the change matters because the writer goes by the kind
    // and would otherwise ignore the new child.
    if (type_ != TkfxJSONtype::kfxJSONList) type_ = TkfxJSONtype::kfxJSONObject;
  }
  return child_;
}

// Even a lookup creates the child: asking a string node that has none for a member turns it into
// an empty object, and its stored value is no longer written.
IkfxObjectJSON TkfxObjectJSON::GetNode(std::string_view name) {
  return JSONObject()->GetNode(name);
}
void TkfxObjectJSON::SetNode(std::string_view name, IkfxObjectJSON node) {
  JSONObject()->SetNode(name, std::move(node));
}
IkfxObjectJSON TkfxObjectJSON::GetItem(std::size_t index) {
  return JSONObject()->GetItem(index);
}
void TkfxObjectJSON::SetItem(std::size_t index, IkfxObjectJSON node) {
  JSONObject()->SetItem(index, std::move(node));
}

TkfxJSONValue TkfxObjectJSON::Value() {
  if (type_ == TkfxJSONtype::kfxJSONObject) return JSONObject()->Text();
  if (type_ == TkfxJSONtype::kfxJSONList) {
    IkfxJSON child = JSONObject();
    // A list's child is not marked as an array when it is read from a document, because the writer
    // puts the brackets on the list node itself. Text() called on the child directly goes by this
    // flag, so it is set first.
    child->SetIsArray(true);
    return child->Text();
  }
  return value_;
}

std::string TkfxObjectJSON::ValueText() {
  // For both container kinds Value() returns the child's text, so the variant is sure to hold a
  // string here.
  if (IsContainer(type_)) return std::get<std::string>(Value());
  return StoredValueText();
}

// The one place where stored values become text, shared by ValueText and the writer so that the
// two agree.
std::string TkfxObjectJSON::StoredValueText() const {
  struct TVisitor {
    std::string operator()(std::monostate) const { return {}; }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(std::int32_t v) const { return std::to_string(v); }
    std::string operator()(std::int64_t v) const { return std::to_string(v); }
    std::string operator()(double v) const { return DoubleText(v); }
    std::string operator()(bool v) const { return v ? "true" : "false"; }
  };
  return std::visit(TVisitor{}, value_);
}

std::size_t TkfxObjectJSON::Count() const {
  return child_ ? child_->Count() : 0;
}

// ---- TkfxJSON ----

TkfxJSON::TkfxJSON() = default;
TkfxJSON::~TkfxJSON() = default;

// Linear search over names as stored. A name read with an escape in it is found only when asked
// for with the same escape.
IkfxObjectJSON TkfxJSON::FindNode(std::string_view name) const {
  for (const IkfxObjectJSON& node : nodes_) {
    if (node->Name() == name) return node;
  }
  return nullptr;
}

IkfxObjectJSON TkfxJSON::GetNode(std::string_view name) const {
  return FindNode(name);
}

// The new node keeps its own name, which may differ from the one looked up, and takes over the old
// node's place in the order.
void TkfxJSON::SetNode(std::string_view name, IkfxObjectJSON node) {
  if (!node) return;
  for (IkfxObjectJSON& slot : nodes_) {
    if (slot->Name() == name) {
      slot = std::move(node);
      return;
    }
  }
}

IkfxObjectJSON TkfxJSON::GetItem(std::size_t index) const {
  return index < nodes_.size() ? nodes_[index] : nullptr;
}

void TkfxJSON::SetItem(std::size_t index, IkfxObjectJSON node) {
  if (node && index < nodes_.size()) nodes_[index] = std::move(node);
}

void TkfxJSON::AddNode(IkfxObjectJSON node) {
  if (node) nodes_.push_back(std::move(node));
}

// Appends without looking for an existing name; the callers have done that. The handle returned
// shares the node in the document, so later changes through it show in the output.
IkfxObjectJSON TkfxJSON::NewNode(std::string_view name, TkfxJSONtype type, TkfxJSONValue value) {
  auto node = std::make_shared<TkfxObjectJSON>(escapeStrings_ ? Escape(name, false) : std::string(name), type,
                                               std::move(value));
  nodes_.push_back(node);
  return node;
}

IkfxObjectJSON TkfxJSON::AddPair(std::string_view name, std::string_view value) {
  if (IkfxObjectJSON node = FindNode(name)) {
    node->SetValue(std::string(value));
    return node;
  }
  std::string text = escapeStrings_ ? Escape(value, false) : std::string(value);
  // Looking at the escaped text is enough, since Escape leaves '{' and '[' alone. With escaping
  // off, a value of [1] is written as a list and not as the string "[1]".
  const bool embedded = !text.empty() && (text[0] == '{' || text[0] == '[');
  IkfxObjectJSON node = NewNode(name, TkfxJSONtype::kfxJSONString, std::move(text));
  if (embedded) node->SetQuoted(false);
  return node;
}

IkfxObjectJSON TkfxJSON::AddPair(std::string_view name, const char* value) {
  // A null pointer counts as an empty string.
  return AddPair(name, value ? std::string_view(value) : std::string_view());
}

IkfxObjectJSON TkfxJSON::AddPair(std::string_view name, std::int32_t value) {
  if (IkfxObjectJSON node = FindNode(name)) {
    node->SetValue(value);
    return node;
  }
  return NewNode(name, TkfxJSONtype::kfxJSONNumber, value);
}

IkfxObjectJSON TkfxJSON::AddPair(std::string_view name, std::int64_t value) {
  if (IkfxObjectJSON node = FindNode(name)) {
    node->SetValue(value);
    return node;
  }
  return NewNode(name, TkfxJSONtype::kfxJSONNumber, value);
}

IkfxObjectJSON TkfxJSON::AddUnsignedPair(std::string_view name, std::uint64_t value) {
  // 9223372036854775807 still goes in as an int64; one more and the value is stored as text.
  if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return AddPair(name, static_cast<std::int64_t>(value));
  }
  // Beyond int64 the value keeps its exact decimal text, as numbers read from a document do.
  if (IkfxObjectJSON node = FindNode(name)) {
    node->SetValue(std::to_string(value));
    return node;
  }
  return NewNode(name, TkfxJSONtype::kfxJSONNumber, std::to_string(value));
}

IkfxObjectJSON TkfxJSON::AddPair(std::string_view name, double value) {
  if (IkfxObjectJSON node = FindNode(name)) {
    node->SetValue(value);
    return node;
  }
  return NewNode(name, TkfxJSONtype::kfxJSONNumber, value);
}

IkfxObjectJSON TkfxJSON::AddPair(std::string_view name, bool value) {
  if (IkfxObjectJSON node = FindNode(name)) {
    node->SetValue(value);
    return node;
  }
  // A new node holds the word as text, like one read from a document, while the update above
  // stores a bool. StoredValueText gives the same text for both.
  return NewNode(name, TkfxJSONtype::kfxJSONBoolean, std::string(value ? "true" : "false"));
}

IkfxObjectJSON TkfxJSON::AddObject(std::string_view name, std::string_view text) {
  if (IkfxObjectJSON node = FindNode(name)) {
    node->SetValue(std::string(text));
    return node;
  }
  IkfxObjectJSON node = NewNode(name, TkfxJSONtype::kfxJSONObject, {});
  // The node is already in the document, so malformed text leaves it there with whatever was read
  // before the fault, and empty text leaves an empty object.
  node->JSONObject()->Read(text);
  return node;
}

IkfxObjectJSON TkfxJSON::AddArray(std::string_view name, std::string_view text) {
  if (IkfxObjectJSON node = FindNode(name)) {
    node->SetValue(std::string(text));
    return node;
  }
  IkfxObjectJSON node = NewNode(name, TkfxJSONtype::kfxJSONList, {});
  node->JSONObject()->Read(text);
  return node;
}

bool TkfxJSON::Read(std::string_view text) {
  Clear();
  // Only the very first character decides; anything else, blanks included, means an object.
  isArray_ = !text.empty() && text[0] == '[';
  TJSONReader reader(text);
  return reader.ReadMembers(*this, isArray_, 1);
}

std::string TkfxJSON::Text() const {
  std::string out;
  AppendText(out);
  return out;
}

std::string TkfxJSON::WriteNodeText(TkfxObjectJSON& node, bool valueOnly) const {
  std::string out;
  AppendNodeText(out, node, valueOnly);
  return out;
}

// Writing appends to one buffer, so nesting costs no copies of the text below. A subclass that replaces
// WriteNodeText still gets every node of its own documents through it.
void TkfxJSON::AppendText(std::string& out) const {
  if (nodes_.empty()) {
    out += isArray_ ? "[]" : "{}";
    return;
  }
  // The exact type is compared, so every subclass takes the slower path through the virtual call,
  // whether or not it replaces WriteNodeText.
  const bool ownWriter = typeid(*this) == typeid(TkfxJSON);
  out += isArray_ ? '[' : '{';
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    if (ownWriter) {
      AppendNodeText(out, *nodes_[i], isArray_);
    } else {
      out += WriteNodeText(*nodes_[i], isArray_);
    }
    // A node that wrote nothing (undefined) must not leave two commas behind.
    if (i + 1 < nodes_.size() && out.back() != ',') out += ',';
  }
  out += isArray_ ? ']' : '}';
}

void TkfxJSON::AppendNodeText(std::string& out, TkfxObjectJSON& node, bool valueOnly) const {
  const auto appendName = [&] {
    out += '"';
    out += node.name_;
    out += "\":";
  };
  switch (node.type_) {
    case TkfxJSONtype::kfxJSONObject:
      if (!valueOnly) appendName();
      if (node.child_) {
        // The child picks its brackets by its own array flag, and its own type decides which
        // writer its nodes go through. An object node whose text was "[1]" is thus written as a
        // list.
        node.child_->AppendText(out);
      } else {
        out += "{}";
      }
      break;
    case TkfxJSONtype::kfxJSONList: {
      // List items have no names; a named list inside a list still shows its name.
      if (!node.name_.empty()) appendName();
      // Brackets come from the node's kind, whatever the child's flag says, and items are written
      // by value only. A list node whose child was read from {"a":1} gives [1].
      out += '[';
      // Unlike an object's members, list items are written by this document and not by the child,
      // so a subclass sees the items of its lists too.
      const bool ownWriter = typeid(*this) == typeid(TkfxJSON);
      const std::size_t count = node.child_ ? node.child_->Count() : 0;
      for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) out += ',';
        TkfxObjectJSON& item = *node.child_->nodes_[i];
        if (ownWriter) {
          AppendNodeText(out, item, true);
        } else {
          out += WriteNodeText(item, true);
        }
      }
      out += ']';
      break;
    }
    case TkfxJSONtype::kfxJSONString: {
      if (!valueOnly) appendName();
      std::string text = node.StoredValueText();
      // Text that already begins with a quote is taken to carry its own pair and is written as it
      // stands.
      if (node.quoted_ && (text.empty() || text[0] != '"')) {
        out += '"';
        out += text;
        out += '"';
      } else {
        out += text;
      }
      break;
    }
    case TkfxJSONtype::kfxJSONNumber: {
      if (!valueOnly) appendName();
      std::string text = node.StoredValueText();
      std::replace(text.begin(), text.end(), ',', '.');  // values set as text may use a comma decimal
      out += text;
      break;
    }
    case TkfxJSONtype::kfxJSONBoolean:
    case TkfxJSONtype::kfxJSONNull:
      if (!valueOnly) appendName();
      out += node.StoredValueText();
      break;
    case TkfxJSONtype::kfxJSONUndefined:
      break;
  }
}

std::string EscapeJSONString(std::string_view text) {
  return Escape(text, true);
}

IkfxJSON NewJSONDocument() {
  return std::make_shared<TkfxJSON>();
}

void ReleaseJSONDocument(IkfxJSON& document) {
  // Drops this handle only; the document lives on while another owner holds it.
  document.reset();
}

}  // namespace corvane
