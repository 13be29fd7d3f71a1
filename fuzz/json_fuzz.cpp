// Arbitrary bytes to the strict JSON reader: it never crashes or hangs, and
// every document it accepts forms a consistent tree (subtree ends nested,
// object members as key-value pairs, no key twice in one object, strings
// well-formed UTF-8).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/json_reader.h"
#include "engine/json_writer.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Checks the subtree at `i` and returns the index after it.
size_t check_subtree(const std::vector<pm::JsonNode>& nodes, size_t i) {
  const pm::JsonNode& node = nodes[i];
  check(node.end > i && node.end <= nodes.size());
  if (node.kind == pm::JsonKind::String) check(pm::is_well_formed_utf8(node.text));
  if (node.kind != pm::JsonKind::Array && node.kind != pm::JsonKind::Object) {
    check(node.end == i + 1);
    return i + 1;
  }
  // Containers are checked without recursion on their nesting: walk the
  // children, descending through an explicit stack.
  struct Open {
    size_t index;
    size_t next;
    std::set<std::string> keys;
    bool expect_key;
  };
  std::vector<Open> stack;
  stack.push_back({i, i + 1, {}, node.kind == pm::JsonKind::Object});
  while (!stack.empty()) {
    Open& top = stack.back();
    const pm::JsonNode& parent = nodes[top.index];
    if (top.next == parent.end) {
      check(!(parent.kind == pm::JsonKind::Object && !top.expect_key));  // no key without a value
      stack.pop_back();
      continue;
    }
    check(top.next < parent.end);
    size_t c = top.next;
    const pm::JsonNode& child = nodes[c];
    check(child.end > c && child.end <= parent.end);
    if (parent.kind == pm::JsonKind::Object && top.expect_key) {
      check(child.kind == pm::JsonKind::String && child.end == c + 1);
      check(top.keys.insert(child.text).second);
      top.expect_key = false;
      top.next = c + 1;
      continue;
    }
    if (parent.kind == pm::JsonKind::Object) top.expect_key = true;
    top.next = child.end;
    if (child.kind == pm::JsonKind::Array || child.kind == pm::JsonKind::Object) {
      stack.push_back({c, c + 1, {}, child.kind == pm::JsonKind::Object});
    } else {
      check(child.end == c + 1);
      if (child.kind == pm::JsonKind::String) check(pm::is_well_formed_utf8(child.text));
      if (child.kind == pm::JsonKind::Number) check(!child.text.empty());
    }
  }
  return node.end;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  pm::Result<pm::JsonDocument> doc = pm::parse_json(text);
  if (!doc.ok()) {
    pm::ErrorCode e = doc.error();
    check(e == pm::ErrorCode::SyntaxError || e == pm::ErrorCode::UnexpectedEndOfInput ||
          e == pm::ErrorCode::DuplicateField || e == pm::ErrorCode::OutOfMemory);
    return 0;
  }
  const auto& nodes = doc.value().nodes;
  check(!nodes.empty());
  check(check_subtree(nodes, 0) == nodes.size());
  return 0;
}
