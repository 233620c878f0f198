/*
 * Parses JSON text from outside the program into SAX events, using a grammar driven here over
 * nlohmann's lexer, and can build a tree from those events. read_json_events screens the raw
 * bytes, then Reader::run walks the tokens with an explicit stack of open containers, so nesting
 * depth is bounded by kJsonDepthLimit and not by the call stack. read_json plugs TreeBuilder into
 * that path. TreeBuilder forwards each event to nlohmann's tree builder but refuses infinite
 * numbers, and keeps its own reason for read_json to report in place of kJsonReadStopped.
 * exceeds_json_depth_limit checks a value that is already built against the same limit, without
 * recursion.
 */
#include "platform/json_reader.h"

#include <cmath>
#include <utility>
#include <vector>

#include "platform/cat.h"

namespace velna::platform {
namespace {

using nlohmann::json;

// nlohmann's own lexer scans the tokens (strings with their escapes and UTF-8, numbers,
// literals); the grammar is driven here because the library's parser cannot be told to stop at
// a depth before it hands a value on, and ends the whole read at a number out of range even
// where the value would only be skipped.
using Adapter = decltype(nlohmann::detail::input_adapter(std::declval<const char*>(),
                                                         std::declval<const char*>()));
using Lexer = nlohmann::detail::lexer<json, Adapter>;
using Token = Lexer::token_type;

// The handler is held by reference and must outlive the Reader.
class Reader {
 public:
  Reader(std::string_view bytes, JsonSax& handler)
      : lexer_(nlohmann::detail::input_adapter(bytes.data(), bytes.data() + bytes.size())),
        handler_(handler) {}

  // Each turn of the outer loop starts with token at the first token of a value; the inner loop
  // consumes closers and separators until the next value begins or the text ends. Tracing
  // [1,{"a":2}]: '[' is pushed and 1 is a scalar. Then ',' and '{' break back to the outer loop,
  // where '{' is pushed and key a with its colon is read. Then 2 is a scalar, '}' and ']' pop
  // both, and end_of_input with the stack empty succeeds.
  std::expected<void, std::string> run() {
    // Open arrays (true) and objects (false), outermost first.
    std::vector<bool> open;
    // Empty or blank-only input gives end_of_input here, which read_scalar reports as "unexpected
    // end of the text, expected a value".
    Token token = lexer_.scan();
    for (;;) {
      // token begins a value.
      if (token == Token::begin_array || token == Token::begin_object) {
        // With 256 containers already open, the 257th '[' or '{' fails here, before its start
        // event reaches the handler.
        if (open.size() == kJsonDepthLimit) return fail(json_depth_error());
        const bool array = token == Token::begin_array;
        // size_t(-1) is nlohmann's sign for an unknown element count; the count cannot be known
        // until the closer is read.
        if (!(array ? handler_.start_array(std::size_t(-1)) : handler_.start_object(std::size_t(-1)))) {
          return stopped();
        }
        open.push_back(array);
        token = lexer_.scan();
        // A closer straight after the opener is an empty container, closed below; otherwise an
        // object's first key and colon are read, so that token becomes the first token of its
        // value.
        if (token != (array ? Token::end_array : Token::end_object)) {
          if (!array) {
            if (auto key = read_key(token); !key) return key;
            token = lexer_.scan();
          }
          continue;
        }
        if (!(array ? handler_.end_array() : handler_.end_object())) return stopped();
        open.pop_back();
      } else if (auto scalar = read_scalar(token); !scalar) {
        return scalar;
      }
      // After a value: close what ends here, then find the next value or the end.
      for (;;) {
        token = lexer_.scan();
        // With no container open the top-level value is complete and only the end of input may
        // follow, so "1 2" fails expecting the end of the text.
        if (open.empty()) {
          if (token != Token::end_of_input) return unexpected(token, "the end of the text");
          return {};
        }
        const bool array = open.back();
        // A separator always leads to another element, so a trailing comma as in [1,] reaches
        // read_scalar with ']' and fails expecting a value.
        if (token == Token::value_separator) {
          token = lexer_.scan();
          if (!array) {
            if (auto key = read_key(token); !key) return key;
            token = lexer_.scan();
          }
          break;
        }
        if (token != (array ? Token::end_array : Token::end_object)) {
          return unexpected(token, array ? "',' or ']'" : "',' or '}'");
        }
        if (!(array ? handler_.end_array() : handler_.end_object())) return stopped();
        open.pop_back();
      }
    }
  }

 private:
  // A key and its colon; leaves the colon as the last token read.
  std::expected<void, std::string> read_key(Token token) {
    if (token != Token::value_string) return unexpected(token, "a key");
    // get_string is the lexer's buffer for the decoded string, passed by reference as the SAX
    // interface takes it.
    if (!handler_.key(lexer_.get_string())) return stopped();
    token = lexer_.scan();
    if (token != Token::name_separator) return unexpected(token, "':'");
    return {};
  }

  std::expected<void, std::string> read_scalar(Token token) {
    bool accepted = true;
    switch (token) {
      case Token::literal_null: accepted = handler_.null(); break;
      case Token::literal_true: accepted = handler_.boolean(true); break;
      case Token::literal_false: accepted = handler_.boolean(false); break;
      case Token::value_string: accepted = handler_.string(lexer_.get_string()); break;
      case Token::value_unsigned: accepted = handler_.number_unsigned(lexer_.get_number_unsigned()); break;
      case Token::value_integer: accepted = handler_.number_integer(lexer_.get_number_integer()); break;
      case Token::value_float:
        // The token text goes along with the value, so a number out of a double's range (which
        // arrives as infinity) still carries its original text.
        accepted = handler_.number_float(lexer_.get_number_float(), lexer_.get_string());
        break;
      default: return unexpected(token, "a value");
    }
    if (!accepted) return stopped();
    return {};
  }

  std::expected<void, std::string> unexpected(Token token, std::string_view expected) {
    // parse_error is the lexer's own verdict on a malformed token, such as a bad escape, invalid
    // UTF-8 or a malformed number, and its message says which.
    if (token == Token::parse_error) {
      return fail(cat(lexer_.get_error_message(), "; last read: '", lexer_.get_token_string(), "'"));
    }
    if (token == Token::end_of_input) return fail(cat("unexpected end of the text, expected ", expected));
    return fail(cat("unexpected '", lexer_.get_token_string(), "', expected ", expected));
  }

  std::unexpected<std::string> fail(std::string_view what) const {
    // lines_read counts completed lines from zero, hence the + 1; the column is how far the lexer
    // has read on the current line.
    const auto at = lexer_.get_position();
    return std::unexpected(
        cat(what, " at line ", at.lines_read + 1, ", column ", at.chars_read_current_line));
  }

  static std::unexpected<std::string> stopped() { return std::unexpected(std::string(kJsonReadStopped)); }

  Lexer lexer_;
  JsonSax& handler_;
};

// nlohmann's tree builder behind the SAX interface, refusing numbers out of range.
class TreeBuilder final : public JsonSax {
 public:
  explicit TreeBuilder(json& root) : dom_(root, /*allow_exceptions=*/false) {}
  // Set only when this builder itself refuses a value; read_json reports it in place of the
  // stopped text.
  std::string error;

  bool null() override { return dom_.null(); }
  bool boolean(bool v) override { return dom_.boolean(v); }
  bool number_integer(number_integer_t v) override { return dom_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) override { return dom_.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& text) override {
    // A number such as 1e400 reaches here as infinity; refusing it keeps such values out of the
    // tree.
    if (!std::isfinite(v)) {
      error = cat("number out of range: ", text);
      return false;
    }
    return dom_.number_float(v, text);
  }
  bool string(string_t& v) override { return dom_.string(v); }
  bool binary(binary_t& v) override { return dom_.binary(v); }
  bool start_object(std::size_t n) override { return dom_.start_object(n); }
  bool key(string_t& k) override { return dom_.key(k); }
  bool end_object() override { return dom_.end_object(); }
  bool start_array(std::size_t n) override { return dom_.start_array(n); }
  bool end_array() override { return dom_.end_array(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  nlohmann::detail::json_sax_dom_parser<json> dom_;
};

}  // namespace

std::string json_depth_error() { return cat("nesting deeper than ", kJsonDepthLimit, " levels"); }

std::expected<void, std::string> read_json_events(std::string_view bytes, JsonSax& handler) {
  // The JSON library would skip a byte-order mark silently.
  if (bytes.starts_with("\xEF\xBB\xBF")) {
    return std::unexpected(std::string("a byte-order mark is not allowed"));
  }
  if (const auto nul = bytes.find('\0'); nul != std::string_view::npos) {
    return std::unexpected(cat("a NUL byte is not allowed (at byte ", nul, ")"));
  }
  return Reader(bytes, handler).run();
}

std::expected<json, std::string> read_json(std::string_view bytes) {
  json root;
  TreeBuilder builder(root);
  auto read = read_json_events(bytes, builder);
  if (!read) {
    // Only a stop caused by this builder's own refusal is replaced by its reason; any other
    // failure keeps the reader's text with its position.
    return std::unexpected(read.error() == kJsonReadStopped && !builder.error.empty()
                               ? std::move(builder.error)
                               : std::move(read.error()));
  }
  return root;
}

bool exceeds_json_depth_limit(const json& value) {
  // (value, its depth counted in arrays and objects down to and including it)
  std::vector<std::pair<const json*, std::size_t>> pending{{&value, 0}};
  while (!pending.empty()) {
    const auto [item, above] = pending.back();
    pending.pop_back();
    // Scalars add no depth, so [[1,2,3]] is depth 2 however many scalars it holds.
    if (!item->is_structured()) continue;
    const std::size_t depth = above + 1;
    if (depth > kJsonDepthLimit) return true;
    for (const json& child : *item) pending.emplace_back(&child, depth);
  }
  return false;
}

}  // namespace velna::platform
