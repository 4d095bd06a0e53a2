#pragma once
// JSON text from outside the program (the settings file, request bodies), read by the JSON
// library but refused where that library would read it wrongly:
// - an integer beyond 64 bits: its number parser wraps some of them instead of refusing them
//   (18446744073709551616 reads as 0, -9223372036854775809 as -9223372036854775808);
// - a text holding U+0000: file names and every C interface would cut it short there, so
//   a path would name another file than the one asked for.
// Both throw Poco::JSON::JSONException, as the library's own refusals do.

#include <istream>
#include <string>

#include <Poco/Dynamic/Var.h>

namespace hx::json {

Poco::Dynamic::Var parse(std::istream& input);
Poco::Dynamic::Var parse(const std::string& text);

}  // namespace hx::json
