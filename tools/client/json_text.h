// Text as a JSON string, for the clients that write JSON by hand.
//
// json_string quotes text and escapes '"', '\' and the control characters
// below 0x20 (as \u00XX); every other byte is copied as it is, so UTF-8 stays
// UTF-8. Nothing here prints or keeps state.
#pragma once

#include <string>

std::string json_string(const std::string &text);
