#include "json/json.h"

#include <gtest/gtest.h>

#include <chrono>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>
#include <locale>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace corvane {
namespace {

using T = TkfxJSONtype;

struct TReadResult {
  bool ok;
  std::string text;
};

TReadResult ReadWrite(std::string_view source) {
  TkfxJSON document;
  const bool ok = document.Read(source);
  return {ok, document.Text()};
}

std::string Nested(const std::string& open, const std::string& inner, const std::string& close, int depth) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += open;
  text += inner;
  for (int i = 0; i < depth; ++i) text += close;
  return text;
}

TEST(JsonRead, TolerantReaderTable) {
  struct Case {
    const char* source;
    bool ok;
    const char* written;
  };
  const Case cases[] = {
      // Only the very first character selects a list; blanks before it mean an object, which then fails.
      {" [1,2]", false, "{}"},
      {"[ 1 , 2 ,\n3 ]", true, "[1,2,3]"},
      {"  {\"a\" : 1}", true, R"({"a":1})"},
      {"", false, "{}"},
      {"x", false, "{}"},
      {"{}", true, "{}"},
      {"[]", true, "[]"},
      {"{\t\"a\"\f:\r\n1}", true, R"({"a":1})"},
      {"{\v\"a\":1}", false, "{}"},  // vertical tab is not a blank
      // Commas optional, one may trail; written back with exactly one between members.
      {R"({"a":1 "b":"x" "c":[1 2],})", true, R"({"a":1,"b":"x","c":[1,2]})"},
      {"[1,]", true, "[1]"},
      {R"({"a":1,,"b":2})", false, R"({"a":1})"},
      {"[,1]", false, "[]"},
      {"[TRUE,False,NuLL,tRuE]", true, "[true,false,null,true]"},
      {R"({"t":tru})", false, "{}"},
      {R"({"t":truex})", false, R"({"t":true})"},
      {"[nul]", false, "[]"},
      // Numbers keep their source text.
      {R"({"n":+007,"m":-0.50E+01,"k":1e-2})", true, R"({"n":+007,"m":-0.50E+01,"k":1e-2})"},
      {R"({"a":1,"b":1.})", false, R"({"a":1})"},
      {R"({"a":1,"b":1e})", false, R"({"a":1})"},
      {R"({"a":1,"b":1e+})", false, R"({"a":1})"},
      {"[-]", false, "[]"},
      {"[.5]", false, "[]"},
      {"[1.5.3]", false, "[1.5]"},
      // Comments run to the end of the line, quotes and brackets in them included.
      {"{\"a\":1,\n# a \"comment\", with { and [\n\"b\":2}", true, R"({"a":1,"b":2})"},
      {"# leading\n{\"a\":1}", true, R"({"a":1})"},
      {"[1 # to end of text", false, "[1]"},
      // Strings: escapes are kept; an escaped backslash does not escape the quote after it.
      {R"({"a":"x\\","b":"y"})", true, R"({"a":"x\\","b":"y"})"},
      {R"(["\\"])", true, R"(["\\"])"},
      {R"(["\"",1])", true, R"(["\"",1])"},
      {R"({"a":"\u12"}"})", true, R"({"a":"\u12"}"})"},  // \u takes four characters, a quote among them
      {R"({"a":"\u12)", false, "{}"},
      {R"({"a":"x)", false, "{}"},
      {R"({"a\"b":1})", true, R"({"a\"b":1})"},
      // Structure faults: what was appended before stays, the failed container does not.
      {R"({a:1})", false, "{}"},
      {R"({"a"1})", false, "{}"},
      {R"({"a":})", false, "{}"},
      {R"({"a":1)", false, R"({"a":1})"},
      {R"({"a":1,"b":[1,2})", false, R"({"a":1})"},
      {R"({"a":1,"b":{"c":2,"d":x}})", false, R"({"a":1})"},
      {R"({"a":1} trailing text)", true, R"({"a":1})"},
      {R"({"a":[1,[2,{"b":null}],{},[]],"c":{"d":[]},"e":{}})", true,
       R"({"a":[1,[2,{"b":null}],{},[]],"c":{"d":[]},"e":{}})"},
      {R"([{"a":1},[{}],"s"])", true, R"([{"a":1},[{}],"s"])"},
  };
  for (const Case& c : cases) {
    const TReadResult r = ReadWrite(c.source);
    EXPECT_EQ(r.ok, c.ok) << c.source;
    EXPECT_EQ(r.text, c.written) << c.source;
  }
}

TEST(JsonRead, NodesHoldKindsAndSourceText) {
  TkfxJSON document;
  ASSERT_TRUE(document.Read(
      R"({"s":"caf\u00e9 \"q\" \\","n":-0.50e+01,"t":TRUE,"z":Null,"o":{"x":1},"l":[1,"a"],"a":1,"a":2})"));
  EXPECT_FALSE(document.IsArray());
  EXPECT_EQ(document.Count(), 8u);

  struct Expect {
    const char* name;
    TkfxJSONtype type;
    const char* valueText;
  };
  const Expect expected[] = {
      {"s", T::kfxJSONString, R"(caf\u00e9 \"q\" \\)"},
      {"n", T::kfxJSONNumber, "-0.50e+01"},
      {"t", T::kfxJSONBoolean, "true"},
      {"z", T::kfxJSONNull, "null"},
      {"o", T::kfxJSONObject, R"({"x":1})"},
      {"a", T::kfxJSONNumber, "1"},  // first of duplicates
  };
  for (const Expect& e : expected) {
    IkfxObjectJSON node = document.GetNode(e.name);
    ASSERT_NE(node, nullptr) << e.name;
    EXPECT_EQ(node->JSONType(), e.type) << e.name;
    EXPECT_EQ(node->ValueText(), e.valueText) << e.name;
  }
  EXPECT_EQ(document.GetItem(7)->ValueText(), "2");
  EXPECT_EQ(document.GetNode("A"), nullptr);  // names are case-sensitive

  // A list's child is marked as a list only once its value is asked for.
  IkfxObjectJSON list = document.GetNode("l");
  EXPECT_EQ(list->JSONType(), T::kfxJSONList);
  EXPECT_EQ(list->Count(), 2u);
  EXPECT_FALSE(list->JSONObject()->IsArray());
  EXPECT_EQ(std::get<std::string>(list->Value()), R"([1,"a"])");
  EXPECT_TRUE(list->JSONObject()->IsArray());
  EXPECT_EQ(list->GetItem(1)->Name(), "");
  EXPECT_EQ(list->GetItem(1)->ValueText(), "a");
  EXPECT_EQ(list->GetItem(2), nullptr);
}

TEST(JsonRead, NestingDepthIsBounded) {
  // Deep hostile input fails like any malformed text instead of exhausting the stack.
  for (const auto& [open, close] : {std::pair{"[", "]"}, std::pair{"{\"a\":", "}"}}) {
    TkfxJSON document;
    std::string unclosed;
    for (int i = 0; i < 100000; ++i) unclosed += open;
    EXPECT_FALSE(document.Read(unclosed));
    EXPECT_FALSE(document.Read(Nested(open, "1", close, 100000)));
  }
  // The top-level list counts: 512 levels in all are fine, 513 are not.
  TkfxJSON document;
  const std::string atLimit = Nested("[", "", "]", kJSONMaxDepth);
  EXPECT_TRUE(document.Read(atLimit));
  EXPECT_EQ(document.Text(), atLimit);
  EXPECT_FALSE(document.Read(Nested("[", "", "]", kJSONMaxDepth + 1)));
  EXPECT_EQ(document.Text(), "[]");

  const std::string objectsAtLimit = "{\"a\":" + Nested("{\"a\":", "{}", "}", kJSONMaxDepth - 2) + "}";
  EXPECT_TRUE(document.Read(objectsAtLimit));
  EXPECT_EQ(document.Text(), objectsAtLimit);
  EXPECT_FALSE(document.Read("{\"a\":" + Nested("{\"a\":", "{}", "}", kJSONMaxDepth - 1) + "}"));
}

TEST(JsonRead, LongInputsStayLinear) {
  // Many members, many escapes, comments and a payload under the deepest nesting allowed.
  std::string members;
  for (int i = 0; i < 100000; ++i) members += "\"k\":\"\\\\\\\"\",# c\n";
  const std::string object = "{" + members + "}";
  std::string items;
  for (int i = 0; i < 200000; ++i) items += "12345,";
  const std::string deep = Nested("[", "[" + items + "]", "]", kJSONMaxDepth - 1);

  const auto start = std::chrono::steady_clock::now();
  TkfxJSON document;
  ASSERT_TRUE(document.Read(object));
  EXPECT_EQ(document.Count(), 100000u);
  EXPECT_EQ(document.Text().size(), object.size() - 100000 * 4 - 1);  // "# c\n" and the trailing comma go
  ASSERT_TRUE(document.Read(deep));
  EXPECT_EQ(document.Text().size(), deep.size() - 1);  // the trailing comma goes
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(ms, 5000);
}

TEST(JsonWrite, EmptyAndNestedDocuments) {
  TkfxJSON document;
  EXPECT_EQ(document.Text(), "{}");
  document.SetIsArray(true);
  EXPECT_EQ(document.Text(), "[]");
  document.SetIsArray(false);

  document.AddPair("a", 1);
  // Nodes made by hand: object and list kinds without a child write as empty containers.
  document.AddNode(std::make_shared<TkfxObjectJSON>("o", T::kfxJSONObject));
  document.AddNode(std::make_shared<TkfxObjectJSON>("l", T::kfxJSONList));
  // An undefined node writes nothing and leaves no doubled comma.
  document.AddNode(std::make_shared<TkfxObjectJSON>("u", T::kfxJSONUndefined));
  document.AddPair("b", true);
  EXPECT_EQ(document.Text(), R"({"a":1,"o":{},"l":[],"b":true})");

  // In a list document nodes are written without names, except a named list.
  document.SetIsArray(true);
  EXPECT_EQ(document.Text(), R"([1,{},"l":[],true])");
}

TEST(JsonWrite, NumbersAreLocaleIndependentJsonText) {
  struct Case {
    double value;
    const char* written;
  };
  const Case cases[] = {
      {0.1, "0.1"},
      {1.0, "1"},
      {-2.5, "-2.5"},
      {100.0, "100"},
      {0.0, "0"},
      {1.0 / 3.0, "0.333333333333333"},
      {2.0 / 3.0, "0.666666666666667"},
      {123456.789, "123456.789"},
      {1e20, "1e+20"},
      {-1.5e-7, "-1.5e-07"},
      {123456789012345678.0, "1.23456789012346e+17"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const Case& c : cases) {
    TkfxJSON document;
    IkfxObjectJSON node = document.AddPair("x", c.value);
    EXPECT_EQ(node->JSONType(), T::kfxJSONNumber);
    EXPECT_EQ(node->ValueText(), c.written) << c.value;
    const std::string text = document.Text();
    EXPECT_EQ(text, std::string(R"({"x":)") + c.written + "}");
    EXPECT_TRUE(document.Read(text)) << text;  // always readable number text
  }

  TkfxJSON document;
  document.AddPair("i32", std::numeric_limits<std::int32_t>::min());
  document.AddPair("i64", std::numeric_limits<std::int64_t>::max());
  document.AddPair("u", 7u);
  document.AddPair("ll", -5LL);
  document.AddPair("u64", std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(document.Text(),
            R"({"i32":-2147483648,"i64":9223372036854775807,"u":7,"ll":-5,"u64":18446744073709551615})");
}

// Restores the process-wide locales the test changes.
class TLocaleGuard {
 public:
  TLocaleGuard() : cpp_(std::locale()), c_(std::setlocale(LC_ALL, nullptr)) {}
  ~TLocaleGuard() {
    std::locale::global(cpp_);
    std::setlocale(LC_ALL, c_.c_str());
  }
  TLocaleGuard(const TLocaleGuard&) = delete;
  TLocaleGuard& operator=(const TLocaleGuard&) = delete;

 private:
  std::locale cpp_;
  std::string c_;
};

struct TCommaDecimal : std::numpunct<char> {
  char do_decimal_point() const override { return ','; }
};

std::string WriteDoubles() {
  TkfxJSON document;
  document.AddPair("d", 1.5);
  document.AddPair("e", -0.25e-9);
  IkfxObjectJSON n = document.AddPair("n", 1);
  n->SetValue(2.75);
  return document.Text() + n->ValueText();
}

TEST(JsonWrite, DoublesIgnoreStreamLocale) {
  TLocaleGuard guard;
  std::locale::global(std::locale(std::locale::classic(), new TCommaDecimal));
  std::ostringstream probe;
  probe << 1.5;
  ASSERT_EQ(probe.str(), "1,5");
  EXPECT_EQ(WriteDoubles(), R"({"d":1.5,"e":-2.5e-10,"n":2.75}2.75)");
}

TEST(JsonWrite, DoublesIgnoreCommaDecimalCLocale) {
  TLocaleGuard guard;
  const char* found = nullptr;
  for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "de_DE", "fr_FR.UTF-8", "fr_FR.utf8", "nl_NL.UTF-8"}) {
    if (std::setlocale(LC_ALL, name) != nullptr && std::localeconv()->decimal_point[0] == ',') {
      found = name;
      break;
    }
  }
  if (found == nullptr) GTEST_SKIP() << "no locale with a comma decimal separator is installed";
  std::locale::global(std::locale(found));
  EXPECT_EQ(WriteDoubles(), R"({"d":1.5,"e":-2.5e-10,"n":2.75}2.75)");
}

TEST(JsonDocument, AddPairKinds) {
  TkfxJSON document;
  struct Expect {
    IkfxObjectJSON node;
    TkfxJSONtype type;
  };
  const Expect expected[] = {
      {document.AddPair("s", "yes"), T::kfxJSONString},  // a literal must not become a boolean
      {document.AddPair("v", std::string_view("a\"b")), T::kfxJSONString},
      {document.AddPair("i", 5), T::kfxJSONNumber},
      {document.AddPair("l", std::int64_t{1} << 40), T::kfxJSONNumber},
      {document.AddPair("d", 2.5), T::kfxJSONNumber},
      {document.AddPair("t", true), T::kfxJSONBoolean},
      {document.AddPair("f", false), T::kfxJSONBoolean},
  };
  for (const Expect& e : expected) EXPECT_EQ(e.node->JSONType(), e.type) << e.node->Name();
  EXPECT_EQ(std::get<std::string>(document.GetNode("t")->Value()), "true");
  // Texts are not escaped unless asked, so the quote goes out as is.
  EXPECT_EQ(document.Text(), R"({"s":"yes","v":"a"b","i":5,"l":1099511627776,"d":2.5,"t":true,"f":false})");
}

TEST(JsonDocument, EmbeddedJsonTextMatchesAddObject) {
  const char* text = R"({"a":[1,2],"b":{"c":"d"}})";
  TkfxJSON raw;
  IkfxObjectJSON rawNode = raw.AddPair("o", text);
  EXPECT_FALSE(rawNode->Quoted());
  EXPECT_EQ(rawNode->JSONType(), T::kfxJSONString);
  raw.AddPair("l", "[1]");

  TkfxJSON parsed;
  IkfxObjectJSON object = parsed.AddObject("o", text);
  parsed.AddArray("l", "[1]");
  EXPECT_EQ(object->JSONType(), T::kfxJSONObject);
  EXPECT_EQ(raw.Text(), parsed.Text());
  EXPECT_EQ(parsed.Text(), R"({"o":{"a":[1,2],"b":{"c":"d"}},"l":[1]})");
  EXPECT_EQ(object->GetNode("a")->Count(), 2u);
  EXPECT_EQ(object->GetNode("b")->GetNode("c")->ValueText(), "d");
  EXPECT_EQ(parsed.GetNode("l")->JSONType(), T::kfxJSONList);
  EXPECT_TRUE(parsed.GetNode("l")->JSONObject()->IsArray());

  // Quoted off writes any text raw; a text already starting with a quote is never wrapped again.
  TkfxJSON manual;
  manual.AddPair("r", "abc")->SetQuoted(false);
  manual.AddPair("q", "\"pre\"");
  EXPECT_EQ(manual.Text(), R"({"r":abc,"q":"pre"})");
}

TEST(JsonDocument, ExistingNameOnlyTakesTheValue) {
  TkfxJSON document;
  IkfxObjectJSON number = document.AddPair("n", 1);
  EXPECT_EQ(document.AddPair("n", "12,5"), number);
  EXPECT_EQ(document.Count(), 1u);
  EXPECT_EQ(number->JSONType(), T::kfxJSONNumber);
  EXPECT_EQ(number->ValueText(), "12,5");
  EXPECT_EQ(document.Text(), R"({"n":12.5})");  // unquoted, comma decimal written with a point

  // No reading of object text and no escaping for an existing node.
  document.SetEscapeStrings(true);
  IkfxObjectJSON text = document.AddPair("s", "x");
  document.AddObject("s", R"({"a":"/"})");
  EXPECT_EQ(text->JSONType(), T::kfxJSONString);
  EXPECT_EQ(text->Count(), 0u);
  EXPECT_EQ(text->ValueText(), R"({"a":"/"})");
  document.AddPair("b", false);
  document.AddPair("b", true);
  EXPECT_EQ(document.GetNode("b")->JSONType(), T::kfxJSONBoolean);
  EXPECT_EQ(document.Count(), 3u);
  EXPECT_EQ(document.Text(), R"({"n":12.5,"s":"{"a":"/"}","b":true})");
}

TEST(JsonDocument, EscapeStringsAppliesToNewNames) {
  TkfxJSON document;
  document.SetEscapeStrings(true);
  IkfxObjectJSON node = document.AddPair("a/b", "x/y\"");
  EXPECT_EQ(node->Name(), R"(a\/b)");
  EXPECT_EQ(node->ValueText(), R"(x\/y\")");
  EXPECT_EQ(document.Text(), R"({"a\/b":"x\/y\""})");
  // Lookups compare the name as passed with the stored (escaped) one.
  EXPECT_EQ(document.GetNode("a/b"), nullptr);
  EXPECT_NE(document.AddPair("a/b", 1), node);
  EXPECT_EQ(document.Count(), 2u);
  // An escaped text starting with a bracket is still embedded raw.
  EXPECT_FALSE(document.AddPair("e", "[\"\xC3\xA9\"]")->Quoted());
  EXPECT_EQ(document.GetNode("e")->ValueText(), R"([\"\u00E9\"])");
}

TEST(JsonEscape, BothEscapersTable) {
  struct Case {
    std::string source;
    const char* pair;   // AddPair with EscapeStrings
    const char* token;  // EscapeJSONString
  };
  const Case cases[] = {
      {"plain text 123", "plain text 123", "plain text 123"},
      {"\b\t\n\f\r", R"(\b\t\n\f\r)", R"(\b\t\n\f\r)"},
      {"\"/\\", R"(\"\/\\)", R"(\"\/\\)"},
      {std::string("\x00\x01\x1f", 3), R"(\u0000\u0001\u001F)", R"(\u0000\u0001\u001F)"},
      {"\x7f", "\x7f", R"(\u007F)"},
      {"caf\xC3\xA9", R"(caf\u00E9)", R"(caf\u00E9)"},
      {"\xE2\x82\xAC", R"(\u20AC)", R"(\u20AC)"},
      {"\xF0\x9F\x98\x80", R"(\uD83D\uDE00)", R"(\uD83D\uDE00)"},
      {"\xF4\x8F\xBF\xBF", R"(\uDBFF\uDFFF)", R"(\uDBFF\uDFFF)"},
      // Ill-formed UTF-8: one replacement per broken sequence, the next character survives.
      {"\xFF"
       "a",
       R"(\uFFFDa)", R"(\uFFFDa)"},
      {"a\xC3", R"(a\uFFFD)", R"(a\uFFFD)"},
      {"\xE2\x82"
       "A",
       R"(\uFFFDA)", R"(\uFFFDA)"},
      {"\x80\xBF", R"(\uFFFD\uFFFD)", R"(\uFFFD\uFFFD)"},
      {"\xC0\xAF", R"(\uFFFD\uFFFD)", R"(\uFFFD\uFFFD)"},                                  // overlong
      {"\xED\xA0\x80", R"(\uFFFD\uFFFD\uFFFD)", R"(\uFFFD\uFFFD\uFFFD)"},                  // encoded surrogate
      {"\xF4\x90\x80\x80", R"(\uFFFD\uFFFD\uFFFD\uFFFD)", R"(\uFFFD\uFFFD\uFFFD\uFFFD)"},  // above U+10FFFF
  };
  for (const Case& c : cases) {
    TkfxJSON document;
    document.SetEscapeStrings(true);
    EXPECT_EQ(document.AddPair("k", c.source)->ValueText(), c.pair) << c.pair;
    EXPECT_EQ(EscapeJSONString(c.source), c.token) << c.token;
  }
}

TEST(JsonNode, ChildCreatedOnUseOnly) {
  TkfxJSON document;
  IkfxObjectJSON text = document.AddPair("s", "x");
  EXPECT_EQ(text->Count(), 0u);
  EXPECT_EQ(text->JSONType(), T::kfxJSONString);  // Count alone creates nothing
  EXPECT_EQ(text->GetNode("y"), nullptr);
  EXPECT_EQ(text->JSONType(), T::kfxJSONObject);
  EXPECT_EQ(document.Text(), R"({"s":{}})");

  IkfxObjectJSON number = document.AddPair("n", 3);
  EXPECT_EQ(number->GetItem(0), nullptr);
  EXPECT_EQ(number->JSONType(), T::kfxJSONObject);

  // A list stays a list when its child is created.
  auto list = std::make_shared<TkfxObjectJSON>("l", T::kfxJSONList);
  EXPECT_EQ(std::get<std::string>(list->Value()), "[]");
  EXPECT_EQ(list->JSONType(), T::kfxJSONList);
  list->JSONObject()->AddPair("", 1);
  EXPECT_EQ(list->ValueText(), "[1]");

  // SetValue leaves kind and child alone; Clear drops the child.
  IkfxObjectJSON object = document.AddObject("o", R"({"a":1})");
  object->SetValue(std::string("ignored"));
  EXPECT_EQ(object->JSONType(), T::kfxJSONObject);
  EXPECT_EQ(object->ValueText(), R"({"a":1})");
  object->Clear();
  EXPECT_EQ(object->Count(), 0u);
  EXPECT_EQ(document.Text(), R"({"s":{},"n":{},"o":{}})");
}

TEST(JsonNode, SetAndGetByNameAndIndex) {
  TkfxJSON document;
  ASSERT_TRUE(document.Read(R"({"a":1,"b":2,"a":3})"));
  auto replacement = std::make_shared<TkfxObjectJSON>("a", T::kfxJSONNull, std::string("null"));
  document.SetNode("a", replacement);
  document.SetNode("missing", std::make_shared<TkfxObjectJSON>("m", T::kfxJSONNull, std::string("null")));
  document.SetNode("b", nullptr);
  EXPECT_EQ(document.GetNode("a"), replacement);
  EXPECT_EQ(document.Text(), R"({"a":null,"b":2,"a":3})");

  document.SetItem(2, std::make_shared<TkfxObjectJSON>("c", T::kfxJSONBoolean, std::string("false")));
  document.SetItem(3, std::make_shared<TkfxObjectJSON>("d", T::kfxJSONNull, std::string("null")));
  EXPECT_EQ(document.GetItem(3), nullptr);
  EXPECT_EQ(document.Text(), R"({"a":null,"b":2,"c":false})");

  // The node shortcuts reach into the child document.
  IkfxObjectJSON holder = document.AddObject("h", R"({"x":[10,20]})");
  holder->GetNode("x")->SetItem(1, std::make_shared<TkfxObjectJSON>("", T::kfxJSONNumber, std::int64_t{30}));
  holder->SetNode("x", holder->GetNode("x"));
  EXPECT_EQ(holder->GetNode("x")->GetItem(1)->ValueText(), "30");
  EXPECT_EQ(holder->ValueText(), R"({"x":[10,30]})");
}

TEST(JsonDocument, HandlesShareOwnership) {
  IkfxJSON document = NewJSONDocument();
  ASSERT_TRUE(document->Read(R"({"keep":{"a":1}})"));
  IkfxObjectJSON kept = document->GetNode("keep");
  IkfxJSON alias = document;
  ReleaseJSONDocument(document);
  EXPECT_EQ(document, nullptr);
  EXPECT_EQ(alias->Count(), 1u);
  alias->Clear();
  EXPECT_EQ(alias->Text(), "{}");
  EXPECT_EQ(kept->ValueText(), R"({"a":1})");  // the node outlives its document
}

// A subclass's node writer is used for every node of its own documents, list items included.
class TTenfoldNumbers : public TkfxJSON {
 protected:
  std::string WriteNodeText(TkfxObjectJSON& node, bool valueOnly) const override {
    std::string text = TkfxJSON::WriteNodeText(node, valueOnly);
    if (node.JSONType() == T::kfxJSONNumber) text += "0";
    return text;
  }
};

TEST(JsonWrite, SubclassWriterIsUsed) {
  TTenfoldNumbers document;
  ASSERT_TRUE(document.Read(R"({"a":1,"l":[2,3],"o":{"b":4}})"));
  // "o" has a plain child document, so its members use the plain writer.
  EXPECT_EQ(document.Text(), R"({"a":10,"l":[20,30],"o":{"b":4}})");
}

// ---- the public parsing test collection ----

std::filesystem::path CorpusFolder() {
#ifdef CORVANE_TESTDATA_DIR
  return std::filesystem::path(CORVANE_TESTDATA_DIR) / "json" / "test_parsing";
#else
  // tests/unit/json/ -> repository root -> ../shared/testdata
  return std::filesystem::path(__FILE__).parent_path() / "../../../../shared/testdata/json/test_parsing";
#endif
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Strict JSON without its insignificant white space: what the writer must produce for a valid text.
std::string Compact(std::string_view text) {
  std::string out;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      out += c;
      if (c == '\\' && i + 1 < text.size()) {
        out += text[++i];
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
      out += c;
    } else if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      out += c;
    }
  }
  return out;
}

TEST(JsonCorpus, ParsingCollection) {
  const std::filesystem::path folder = CorpusFolder();
  if (!std::filesystem::is_directory(folder)) GTEST_SKIP() << "test collection not found at " << folder;

  std::vector<std::string> scalarTopLevel, leadingBlanks;
  int files = 0, valid = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (entry.path().extension() != ".json") continue;
    const std::string source = ReadFile(entry.path());
    ++files;

    // Any file: read without crash, and whatever was read writes back stably.
    TkfxJSON first, second;
    first.Read(source);
    const std::string written = first.Text();
    second.Read(written);
    EXPECT_EQ(second.Text(), written) << name;

    if (name.rfind("y_", 0) != 0) continue;
    const std::size_t begin = source.find_first_not_of(" \t\n\r");
    if (begin == std::string::npos || (source[begin] != '{' && source[begin] != '[')) {
      scalarTopLevel.push_back(name);  // a document holds an object or a list only
      continue;
    }
    ++valid;
    // The reader decides on the very first character, so a list after blanks is read from its bracket.
    std::string_view text = source;
    if (begin > 0 && source[begin] == '[') {
      leadingBlanks.push_back(name);
      text.remove_prefix(begin);
    }
    TkfxJSON document;
    EXPECT_TRUE(document.Read(text)) << name;
    EXPECT_EQ(document.Text(), Compact(text)) << name;
  }
  EXPECT_GT(files, 0);
  EXPECT_GT(valid, 0);
  std::string note = "valid object/list cases: " + std::to_string(valid) + "; scalar top level (not representable):";
  for (const std::string& n : scalarTopLevel) note += " " + n;
  note += "; read without leading blanks:";
  for (const std::string& n : leadingBlanks) note += " " + n;
  RecordProperty("corpus", note);
  std::cout << "[          ] " << files << " files; " << note << "\n";
}

}  // namespace
}  // namespace corvane
