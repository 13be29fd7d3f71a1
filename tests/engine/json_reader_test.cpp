/*
 * Checks the JSON parser, from the errors it gives for malformed text to the flat node list it
 * builds for good text. Nodes lie in text order, with a member's key directly before its value,
 * and a container's end is the index just past its last descendant, so a reader can skip a whole
 * subtree in one step. Strings are stored decoded and numbers as their source text, which leaves
 * the conversion to the caller.
 */
#include "engine/json_reader.h"

#include <gtest/gtest.h>

#include <string>

namespace pm {
namespace {

ErrorCode parse_error(std::string_view text) { return parse_json(text).error(); }

TEST(JsonReader, MalformedTextIsRefusedByName) {
  using E = ErrorCode;
  // The two main errors separate text that stops too early from text that is already wrong. "tru"
  // could still become true, but "truth" breaks at its fourth letter; likewise "1." lacks digits,
  // while "1.e5" has a letter where a digit must stand. Duplicate keys are their own error and are
  // looked for within one object at a time.
  struct Case {
    std::string text;
    ErrorCode error;
  } cases[] = {
      {"", E::UnexpectedEndOfInput},
      {"  \n\t", E::UnexpectedEndOfInput},
      {"{", E::UnexpectedEndOfInput},
      {"{\"a\"", E::UnexpectedEndOfInput},
      {"{\"a\":", E::UnexpectedEndOfInput},
      {"{\"a\":1", E::UnexpectedEndOfInput},
      {"{\"a\":1,", E::UnexpectedEndOfInput},
      {"[1,[2", E::UnexpectedEndOfInput},
      {"\"abc", E::UnexpectedEndOfInput},
      {"\"ab\\", E::UnexpectedEndOfInput},
      {"\"\\u12", E::UnexpectedEndOfInput},
      {"\"\xe2\x82", E::UnexpectedEndOfInput},
      {"tru", E::UnexpectedEndOfInput},
      {"-", E::UnexpectedEndOfInput},
      {"1.", E::UnexpectedEndOfInput},
      {"1e+", E::UnexpectedEndOfInput},
      {"{}x", E::SyntaxError},
      {"{} {}", E::SyntaxError},
      {"{,}", E::SyntaxError},
      {"{\"a\":1,}", E::SyntaxError},
      {"[1,]", E::SyntaxError},
      {"[1 2]", E::SyntaxError},
      {"{\"a\" 1}", E::SyntaxError},
      {"{a:1}", E::SyntaxError},
      {"{'a':1}", E::SyntaxError},
      {"{\"a\":1]", E::SyntaxError},
      {"[1}", E::SyntaxError},
      {"01", E::SyntaxError},
      {"+1", E::SyntaxError},
      {".5", E::SyntaxError},
      {"1.e5", E::SyntaxError},
      {"0x10", E::SyntaxError},
      {"NaN", E::SyntaxError},
      {"truth", E::SyntaxError},
      {"nul", E::UnexpectedEndOfInput},
      {"nulL", E::SyntaxError},
      {"\"tab\there\"", E::SyntaxError},
      {"\"\\x\"", E::SyntaxError},
      {"\"\\u12g4\"", E::SyntaxError},
      {"\"\\udc00\"", E::SyntaxError},
      {"\"\\ud800\"", E::SyntaxError},
      {"\"\\ud800\\u0041\"", E::SyntaxError},
      {"\"\xff\"", E::SyntaxError},
      {"\"\xc0\x80\"", E::SyntaxError},
      {"\"\xed\xa0\x80\"", E::SyntaxError},
      {"\xef\xbb\xbf{}", E::SyntaxError},  // a byte-order mark is not JSON
      {"{\"a\":1,\"a\":2}", E::DuplicateField},
      {"{\"a\":{\"b\":1,\"b\":1}}", E::DuplicateField},
      {"{\"\\u0061\":1,\"a\":2}", E::DuplicateField},  // compared after decoding
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_error(c.text), c.error) << "text: " << c.text;
  }
}

TEST(JsonReader, WellFormedTextIsAccepted) {
  const char* texts[] = {
      "{}", " { } ", "[]", "0", "-0", "1.5e-3", "1E+2", "\"\"", "true", "false", "null",
      "{\"a\":{\"a\":1},\"b\":[{\"a\":1},{\"a\":2}]}",  // one key per object, not per document
      "\"\\ud83d\\ude00 \\u00e9 \xf0\x9f\x98\x80\"",
  };
  for (const char* t : texts) EXPECT_TRUE(parse_json(t).ok()) << t;
}

TEST(JsonReader, NodesKeepTextOrderAndSubtreeEnds) {
  Result<JsonDocument> doc = parse_json("{\"x\":[1,{\"y\":null}],\"z\":\"a\\n\\u00e9\\ud83d\\ude00\",\"n\":-0}");
  ASSERT_TRUE(doc.ok());
  const auto& n = doc.value().nodes;
  // The eleven nodes are the root, three keys, and seven further values, counting the array and
  // the object inside it.
  ASSERT_EQ(n.size(), 11u);
  EXPECT_EQ(n[0].kind, JsonKind::Object);
  EXPECT_EQ(n[0].end, 11u);
  EXPECT_EQ(n[1].text, "x");
  EXPECT_EQ(n[2].kind, JsonKind::Array);
  // The array sits at index 2 and its contents fill 3 to 6, so the next key is at 7. The inner
  // object ends at the same index because it is the last element.
  EXPECT_EQ(n[2].end, 7u);  // 1, {"y":null}
  EXPECT_EQ(n[3].text, "1");
  EXPECT_TRUE(n[3].integer_form);
  EXPECT_EQ(n[4].kind, JsonKind::Object);
  EXPECT_EQ(n[4].end, 7u);
  EXPECT_EQ(n[5].text, "y");
  EXPECT_EQ(n[6].kind, JsonKind::Null);
  EXPECT_EQ(n[7].text, "z");
  EXPECT_EQ(n[8].text, "a\n\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(n[10].text, "-0");
  // Negative zero has no integer counterpart, so -0 is not marked as an integer even though it has
  // neither fraction nor exponent.
  EXPECT_FALSE(n[10].integer_form);
}

TEST(JsonReader, DeepNestingNeitherRecursesNorFails) {
  // At this depth a parser using one call frame per level would risk exhausting the stack. Each
  // array adds a single node, as closing brackets add none.
  const size_t depth = 200000;
  std::string open(depth, '[');
  EXPECT_EQ(parse_error(open), ErrorCode::UnexpectedEndOfInput);
  std::string closed = open + std::string(depth, ']');
  Result<JsonDocument> doc = parse_json(closed);
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(doc.value().nodes.size(), depth);
  // The last bracket is of the wrong kind, so the parser must still remember the outermost opener
  // after closing all the others.
  EXPECT_EQ(parse_error(open + std::string(depth - 1, ']') + "}"), ErrorCode::SyntaxError);
}

}  // namespace
}  // namespace pm
