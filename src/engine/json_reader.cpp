/*
 * Turns JSON text into a flat node list in one forward pass. parse_json builds a Parser and calls
 * run, a loop that skips white space, looks at one character and lets the expected-token state
 * decide what it may be. Strings, numbers and literals go to helpers that share the cursor pos_.
 * Open containers sit on an explicit stack, and their end index is filled in when the closing
 * bracket arrives. The first error code ends the parse, and the partly filled document is dropped.
 */
#include "engine/json_reader.h"

#include <limits>
#include <new>
#include <unordered_set>

#include "engine/utf8.h"

namespace pm {
namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Returns -1 for a character that is not a hex digit, so callers must test the sign before using
// the result as unsigned.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Expects a code point up to U+10FFFF that is not a surrogate; parse_string ensures this before
// calling. U+20AC takes the three-byte branch and becomes E2 82 AC.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  ErrorCode run(JsonDocument& doc);

 private:
  // The two states that allow an end hold only right after an opening bracket. After a comma the
  // state is plain Value or Key, which is how [1,] and {"a":1,} are rejected.
  enum class Expect { Value, ValueOrArrayEnd, KeyOrObjectEnd, Key, Colon, CommaOrEnd };
  // One open container. The node is kept as an index because growth of the node vector would
  // invalidate a pointer. The keys are the decoded ones seen so far; the set stays empty for an
  // array.
  struct Frame {
    size_t node;
    bool object;
    std::unordered_set<std::string> keys;
  };

  bool at_end() const { return pos_ >= s_.size(); }
  ErrorCode parse_string(std::string& out);
  ErrorCode parse_hex4(uint32_t& value);
  ErrorCode parse_number(std::string& out);
  ErrorCode parse_literal(std::string_view word);

  std::string_view s_;
  size_t pos_ = 0;
};

ErrorCode Parser::parse_hex4(uint32_t& value) {
  value = 0;
  for (int k = 0; k < 4; ++k) {
    if (at_end()) return ErrorCode::UnexpectedEndOfInput;
    int h = hex_value(s_[pos_++]);
    if (h < 0) return ErrorCode::SyntaxError;
    value = value * 16 + static_cast<uint32_t>(h);
  }
  return ErrorCode::None;
}

// At the opening quotation mark; leaves pos_ after the closing one.
ErrorCode Parser::parse_string(std::string& out) {
  ++pos_;
  for (;;) {
    if (at_end()) return ErrorCode::UnexpectedEndOfInput;
    auto b = static_cast<unsigned char>(s_[pos_]);
    if (b == '"') {
      ++pos_;
      return ErrorCode::None;
    }
    // JSON requires control characters to be escaped. The unsigned cast above keeps bytes from
    // 0x80 up from looking negative and failing here.
    if (b < 0x20) return ErrorCode::SyntaxError;
    if (b == '\\') {
      ++pos_;
      if (at_end()) return ErrorCode::UnexpectedEndOfInput;
      char e = s_[pos_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          uint32_t cp = 0;
          PM_TRY(parse_hex4(cp));
          // A low surrogate with no high one before it is not a character and has no UTF-8 form.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return ErrorCode::SyntaxError;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            // A high surrogate must be followed by an escaped low one.
            for (char want : {'\\', 'u'}) {
              if (at_end()) return ErrorCode::UnexpectedEndOfInput;
              if (s_[pos_++] != want) return ErrorCode::SyntaxError;
            }
            uint32_t low = 0;
            PM_TRY(parse_hex4(low));
            if (low < 0xDC00 || low > 0xDFFF) return ErrorCode::SyntaxError;
            // Each half carries ten bits: D83D followed by DE00 gives 0x10000 + 0xF400 + 0x200 =
            // 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default:
          return ErrorCode::SyntaxError;
      }
      continue;
    }
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++pos_;
      continue;
    }
    // A multi-byte UTF-8 sequence, checked as it is copied.
    const int seq = utf8_sequence_length(reinterpret_cast<const unsigned char*>(s_.data()) + pos_,
                                         s_.size() - pos_);
    // Both failure values must be ruled out before the result is used as a length.
    if (seq == kUtf8Truncated) return ErrorCode::UnexpectedEndOfInput;
    if (seq == kUtf8Invalid) return ErrorCode::SyntaxError;
    const size_t len = static_cast<size_t>(seq);
    out.append(s_.data() + pos_, len);
    pos_ += len;
  }
}

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
ErrorCode Parser::parse_number(std::string& out) {
  // run calls this only at a minus sign or a digit, so the first read needs no end check. The text
  // is checked and copied but not converted, which keeps every digit for later.
  size_t start = pos_;
  // Tells a number cut off by the end of the text, such as "1." or "1e", from one with a wrong
  // character, such as "1.x".
  auto need_digit = [&]() -> ErrorCode {
    if (at_end()) return ErrorCode::UnexpectedEndOfInput;
    if (!is_digit(s_[pos_])) return ErrorCode::SyntaxError;
    return ErrorCode::None;
  };
  if (s_[pos_] == '-') ++pos_;
  PM_TRY(need_digit());
  // A leading zero stands alone. For "01" the number ends after the 0, and run then rejects the 1
  // because no value may start there.
  if (s_[pos_] == '0') {
    ++pos_;
  } else {
    while (!at_end() && is_digit(s_[pos_])) ++pos_;
  }
  if (!at_end() && s_[pos_] == '.') {
    ++pos_;
    PM_TRY(need_digit());
    while (!at_end() && is_digit(s_[pos_])) ++pos_;
  }
  if (!at_end() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
    ++pos_;
    if (!at_end() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
    PM_TRY(need_digit());
    while (!at_end() && is_digit(s_[pos_])) ++pos_;
  }
  out.assign(s_.data() + start, pos_ - start);
  return ErrorCode::None;
}

// Only the word itself is compared. In "truex" the literal succeeds and run rejects the x as the
// next token.
ErrorCode Parser::parse_literal(std::string_view word) {
  for (char want : word) {
    if (at_end()) return ErrorCode::UnexpectedEndOfInput;
    if (s_[pos_++] != want) return ErrorCode::SyntaxError;
  }
  return ErrorCode::None;
}

// Each pass handles one token. A continue goes straight to the next one, while a finished value,
// scalar or closed container, sets value_done and reaches the shared code at the bottom.
ErrorCode Parser::run(JsonDocument& doc) {
  auto& nodes = doc.nodes;
  std::vector<Frame> stack;
  Expect expect = Expect::Value;
  // The node count must fit the 32-bit subtree ends.
  constexpr size_t kMaxNodes = std::numeric_limits<uint32_t>::max();

  for (;;) {
    while (!at_end() && is_ws(s_[pos_])) ++pos_;
    // Input that runs out here is inside the document, since the end after a complete top-level
    // value is handled at the bottom of the loop.
    if (at_end()) return ErrorCode::UnexpectedEndOfInput;
    char c = s_[pos_];
    bool value_done = false;

    switch (expect) {
      case Expect::Value:
      case Expect::ValueOrArrayEnd: {
        if (expect == Expect::ValueOrArrayEnd && c == ']') {
          ++pos_;
          // The array is empty, so its own node is the last one and end is its index plus one.
          nodes[stack.back().node].end = static_cast<uint32_t>(nodes.size());
          stack.pop_back();
          value_done = true;
          break;
        }
        if (nodes.size() >= kMaxNodes) return ErrorCode::OutOfMemory;
        JsonNode node;
        if (c == '{' || c == '[') {
          ++pos_;
          node.kind = c == '{' ? JsonKind::Object : JsonKind::Array;
          nodes.push_back(std::move(node));
          // The container's node is added before its children, which keeps text order. Its end
          // stays 0 until the closing bracket is read.
          stack.push_back(Frame{nodes.size() - 1, c == '{', {}});
          expect = c == '{' ? Expect::KeyOrObjectEnd : Expect::ValueOrArrayEnd;
          continue;
        }
        if (c == '"') {
          node.kind = JsonKind::String;
          PM_TRY(parse_string(node.text));
        } else if (c == '-' || is_digit(c)) {
          node.kind = JsonKind::Number;
          PM_TRY(parse_number(node.text));
          // 12 and -7 qualify; 1.0, 1e3 and -0 do not, the last because an integer cannot hold its
          // sign.
          node.integer_form = node.text.find_first_of(".eE") == std::string::npos && node.text != "-0";
        } else if (c == 't') {
          node.kind = JsonKind::True;
          PM_TRY(parse_literal("true"));
        } else if (c == 'f') {
          node.kind = JsonKind::False;
          PM_TRY(parse_literal("false"));
        } else if (c == 'n') {
          node.kind = JsonKind::Null;
          PM_TRY(parse_literal("null"));
        } else {
          return ErrorCode::SyntaxError;
        }
        // The node is not in the list yet, hence the + 1: with three nodes present it lands at
        // index 3 and ends at 4.
        node.end = static_cast<uint32_t>(nodes.size() + 1);
        nodes.push_back(std::move(node));
        value_done = true;
        break;
      }
      case Expect::KeyOrObjectEnd:
      case Expect::Key: {
        if (expect == Expect::KeyOrObjectEnd && c == '}') {
          ++pos_;
          nodes[stack.back().node].end = static_cast<uint32_t>(nodes.size());
          stack.pop_back();
          value_done = true;
          break;
        }
        if (c != '"') return ErrorCode::SyntaxError;
        if (nodes.size() >= kMaxNodes) return ErrorCode::OutOfMemory;
        JsonNode key;
        key.kind = JsonKind::String;
        PM_TRY(parse_string(key.text));
        if (!stack.back().keys.insert(key.text).second) return ErrorCode::DuplicateField;
        key.end = static_cast<uint32_t>(nodes.size() + 1);
        nodes.push_back(std::move(key));
        expect = Expect::Colon;
        continue;
      }
      case Expect::Colon:
        if (c != ':') return ErrorCode::SyntaxError;
        ++pos_;
        expect = Expect::Value;
        continue;
      case Expect::CommaOrEnd: {
        // The stack cannot be empty in this state, because a finished top-level value returns
        // below instead of setting CommaOrEnd.
        Frame& top = stack.back();
        if (c == ',') {
          ++pos_;
          expect = top.object ? Expect::Key : Expect::Value;
          continue;
        }
        if (c != (top.object ? '}' : ']')) return ErrorCode::SyntaxError;
        ++pos_;
        // Everything added since the container's own node belongs to it. For [1,2] the array is
        // node 0 and gets end 3, so a reader can step over it without visiting its children.
        nodes[top.node].end = static_cast<uint32_t>(nodes.size());
        stack.pop_back();
        value_done = true;
        break;
      }
    }

    if (value_done) {
      if (stack.empty()) {
        while (!at_end() && is_ws(s_[pos_])) ++pos_;
        return at_end() ? ErrorCode::None : ErrorCode::SyntaxError;
      }
      expect = Expect::CommaOrEnd;
    }
  }
}

}  // namespace

// A failed allocation in the node list, the texts or the key sets is caught here and becomes the
// same code that run returns for too many nodes.
Result<JsonDocument> parse_json(std::string_view text) {
  try {
    JsonDocument doc;
    Parser parser(text);
    ErrorCode err = parser.run(doc);
    if (err != ErrorCode::None) return err;
    return doc;
  } catch (const std::bad_alloc&) {
    return ErrorCode::OutOfMemory;
  }
}

}  // namespace pm
