// Setting one value in the text of an INI file without disturbing anything else in it.
#pragma once

#include <string>
#include <string_view>

namespace norquil {

// The part of `value` an INI file can hold: the text before its first CR or LF. Every port
// writes values through this, so a value from outside (the user name on the command line)
// cannot add lines or sections to the file.
std::string_view singleLineValue(std::string_view value);

// Returns `content` with `key` in `section` set to `value`. Section and key names compare
// without regard to case or surrounding blanks; every other line is kept byte for byte. A
// missing key is added after the section's last non-empty line, a missing section at the end,
// in the file's own line-ending style. The value is cut by singleLineValue.
std::string setIniValue(std::string_view content, std::string_view section, std::string_view key,
                        std::string_view value);

}  // namespace norquil
