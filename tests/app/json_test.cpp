#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <sstream>

#include <Poco/JSON/JSONException.h>
#include <Poco/JSON/Object.h>

#include "hx_json.h"

namespace {

// The member "a" of the object the text holds, read from a stream as request bodies are.
Poco::Dynamic::Var memberOf(const std::string& text) {
    std::istringstream stream(text);
    return hx::json::parse(stream).extract<Poco::JSON::Object::Ptr>()->get("a");
}

TEST(JsonText, ReadsEveryNumberAndTextTheLibraryReadsRight) {
    EXPECT_EQ(memberOf(R"({"a":18446744073709551615})").convert<std::uint64_t>(),
              std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(memberOf(R"({"a":-9223372036854775808})").convert<std::int64_t>(),
              std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(memberOf(R"({"a":0})").convert<int>(), 0);
    EXPECT_DOUBLE_EQ(memberOf(R"({"a":1.8446744073709551616e19})").convert<double>(), 1.8446744073709551616e19);
    EXPECT_DOUBLE_EQ(memberOf(R"({"a":-1E-400})").convert<double>(), 0.0);
    // Digits and escapes inside texts are the text's own.
    EXPECT_EQ(memberOf(R"({"a":"18446744073709551616"})").convert<std::string>(), "18446744073709551616");
    EXPECT_EQ(memberOf(R"({"a":"\\u0000 \" -99999999999999999999"})").convert<std::string>(),
              R"(\u0000 " -99999999999999999999)");
    EXPECT_EQ(memberOf(R"({"a":"\u0001"})").convert<std::string>(), "\x01");
}

TEST(JsonText, RefusesWhatTheLibraryWouldReadAsAnotherValue) {
    // Each of these the JSON library alone reads as a small or clamped number, or as a
    // shorter text.
    for (const std::string text : {
             R"({"a":18446744073709551616})",   // as 0
             R"({"a":18446744073709551619})",   // as 3
             R"({"a":184467440737095516160})",  // as 0
             R"({"a":-9223372036854775809})",   // as -9223372036854775808
             R"({"a":[1, 2, 18446744073709551617]})",
             R"({"a":"/var/data\u0000/etc"})",
             R"({"a\u0000b":1})",
         }) {
        SCOPED_TRACE(text);
        EXPECT_THROW(memberOf(text), Poco::JSON::JSONException);
    }
}

}  // namespace
