#include "hx_json.h"

#include <iterator>
#include <string_view>

#include <Poco/JSON/JSONException.h>
#include <Poco/JSON/Parser.h>

namespace hx::json {

namespace {

constexpr std::string_view LARGEST_UNSIGNED = "18446744073709551615";  // 2^64 - 1
constexpr std::string_view LARGEST_NEGATIVE = "9223372036854775808";   // -(-2^63)

// Whether a run of decimal digits, without leading zeros, exceeds the largest given.
bool exceeds(std::string_view digits, std::string_view largest) {
    if (digits.size() != largest.size()) return digits.size() > largest.size();
    return digits > largest;
}

void checkInteger(std::string_view number) {
    const bool negative = number.front() == '-';
    std::string_view digits = number.substr(negative ? 1 : 0);
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    if (exceeds(digits, negative ? LARGEST_NEGATIVE : LARGEST_UNSIGNED))
        throw Poco::JSON::JSONException("Number out of range: " + std::string(number));
}

// The number that begins at `start`: a fraction or an exponent makes it a double, which the
// library reads correctly; an integer is checked.
std::size_t checkNumber(std::string_view text, std::size_t start) {
    const std::size_t end = std::min(text.find_first_not_of("+-.eE0123456789", start), text.size());
    const std::string_view number = text.substr(start, end - start);
    if (number.find_first_of(".eE") == std::string_view::npos &&
        number.find_first_of("0123456789") != std::string_view::npos)
        checkInteger(number);
    return end;
}

// The text's end, past its closing quote; `start` is just past the opening one.
std::size_t checkText(std::string_view text, std::size_t start) {
    for (std::size_t i = start; i < text.size(); ++i) {
        if (text[i] == '"') return i + 1;
        if (text[i] != '\\') continue;
        if (text.compare(i + 1, 5, "u0000") == 0) throw Poco::JSON::JSONException("Text holds U+0000");
        ++i;  // the escaped character, a quote or a backslash among them
    }
    return text.size();  // unterminated: the parser says so
}

void checkWhatTheParserMisreads(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '"') {
            i = checkText(text, i + 1);
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            i = checkNumber(text, i);
        } else {
            ++i;
        }
    }
}

}  // namespace

Poco::Dynamic::Var parse(const std::string& text) {
    checkWhatTheParserMisreads(text);
    Poco::JSON::Parser parser;
    return parser.parse(text);
}

Poco::Dynamic::Var parse(std::istream& input) {
    const std::string text(std::istreambuf_iterator<char>(input), {});
    return parse(text);
}

}  // namespace hx::json
