// zelta-sim: small helpers for the text of the command line and the control
// socket. The parsers accept the whole of their input or nothing.
#pragma once

#include <string_view>
#include <vector>

// Pieces of text between separators; empty pieces are kept.
std::vector<std::string_view> split(std::string_view text, char separator);
// Words separated by spaces or tabs; no empty words.
std::vector<std::string_view> split_words(std::string_view text);

// A decimal integer (optional sign) within [low, high].
bool parse_integer(std::string_view text, long long low, long long high, long long &out);
// A decimal number such as 5, -2.5 or 0.25 within [low, high].
bool parse_number(std::string_view text, double low, double high, double &out);
