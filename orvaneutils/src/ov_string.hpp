// Trimming, splitting and tokenizing text; also brings in the text conversions
// (ov_convert.hpp), so that one include gives all the text services.
//
// The functions take their input by reference and return new values (trim changes
// its argument in place); they keep no state and are safe for concurrent use.
#ifndef OV_STRING_HPP
#define OV_STRING_HPP

#include "ov_convert.hpp"

#include <string>
#include <vector>

namespace ov {

// Removes leading and trailing white space (isspace) from s; inner white space stays.
void trim(std::string& s);

// Splits s at every sep.  An empty s gives no element and a trailing sep no empty
// last element; a leading or doubled sep gives an empty element.
[[nodiscard]] std::vector<std::string> strsplit(const std::string& s, char sep);

// Splits s at every sep that does not directly follow esc (esc 0: no escaping).
// Empty tokens are kept only when `empty` is true.  Every token but the last has its
// escape characters removed, each keeping the character after it ("\\" gives "\");
// the last token keeps its escape characters.
[[nodiscard]] std::vector<std::string> tokenize(const std::string& s, char sep, char esc,
                                                bool empty);

} // namespace ov

#endif // OV_STRING_HPP
