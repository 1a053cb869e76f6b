// Pieces of the compact JSON writer, appended to a string. The escaping is the one of
// Go's encoding/json, so documents look the same whichever side wrote them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace alpha::json {

// A quoted string: '"' and '\\' escaped, \b \f \n \r \t as such, other control
// characters and '<', '>', '&', U+2028, U+2029 as \u00XX / \u20XX (lower-case hex);
// each byte that is not valid UTF-8 becomes \ufffd.
void writeString(std::string& out, std::string_view s);

void writeInt(std::string& out, long long v);
void writeUint(std::string& out, unsigned long long v);

// The shortest text that reads back to the same value: plain decimal, or exponent form
// below 1e-6 and from 1e21 on ("1e-7", "1e+21"). Non-finite values have no JSON form
// and are written as null. `single` formats for float precision.
void writeFloat(std::string& out, double v, bool single);

// A JSON text kept from the input, without the white space between its tokens. An
// empty text is written as null.
void writeRaw(std::string& out, std::string_view json);

}  // namespace alpha::json
