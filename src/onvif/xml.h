// XML as ONVIF answers need it: a flat list of tokens read strictly (well
// formed, on pugixml) or leniently (own tokenizer that keeps going where
// cameras write broken markup). Both refuse a document type declaration
// (SOAP allows none, so only the five predefined entities and character
// references exist), nesting deeper than kMaxDepth and input over kMaxInput.
#pragma once

#include <cstddef>
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvanta::onvif {

inline constexpr std::size_t kMaxInput = 1 << 20;
inline constexpr int kMaxDepth = 64;

struct Token {
  enum Kind { Start, End, Text };
  Kind kind = Text;
  std::string name;  // elements: the qualified name as written
  std::string text;  // Text: the decoded character data
  std::vector<std::pair<std::string, std::string>> attrs;  // Start
};

// The tokens up to the first syntax error, and that error (null when the
// text reads to its end). An empty text is valid and has no tokens.
struct Strict {
  std::vector<Token> tokens;
  std::exception_ptr err;
};
Strict ReadStrict(std::string_view text);

// The tokens up to the first problem (end of input included); never fails.
// Missing end tags are closed where a later end tag names an open element,
// unknown entities stay in the text, unquoted attribute values are read,
// and the HTML void elements close themselves.
std::vector<Token> ReadLenient(std::string_view text);

// A name's local part (after the last ':'), in ASCII lower case.
std::string Local(std::string_view name);
std::string Lower(std::string_view s);
// White space trimmed from both ends.
std::string_view Trim(std::string_view s);
// Text escaped for element content and attribute values.
std::string Escape(std::string_view s);
// The value of the attribute whose local name is name (any case); empty
// when none.
std::string Attr(const Token& t, std::string_view name);

}  // namespace korvanta::onvif
