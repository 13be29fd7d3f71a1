// A strict JSON reader (RFC 8259) for the texts hosts hand to the library.
//
// The document is parsed without recursion into a flat list of nodes in
// text order, so deeply nested input neither overflows the stack nor takes
// long to free. A container node records where its subtree ends; an object's
// children alternate key (a String node) and value.
//
// Failures, by the names the library reports: SyntaxError for malformed
// text (trailing text after the document included), UnexpectedEndOfInput for
// a text that ends inside the document (an empty text included),
// DuplicateField for a key that occurs twice in one object, OutOfMemory.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/error.h"

namespace pm {

enum class JsonKind : uint8_t { Null, False, True, Number, String, Array, Object };

struct JsonNode {
  JsonKind kind = JsonKind::Null;
  // Number: written without ".", "e" or "E" and not the text "-0".
  bool integer_form = false;
  // Index one past the last node of this node's subtree.
  uint32_t end = 0;
  // String: the decoded bytes. Number: the number exactly as written.
  std::string text;
};

struct JsonDocument {
  std::vector<JsonNode> nodes;  // nodes[0] is the top-level value
};

Result<JsonDocument> parse_json(std::string_view text);

}  // namespace pm
