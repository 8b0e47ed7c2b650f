// Setting one value in the text of an INI file without disturbing anything else in it.
#pragma once

#include <string>
#include <string_view>

namespace norquil {

// Returns `content` with `key` in `section` set to `value`. Section and key names compare
// without regard to case or surrounding blanks; every other line is kept byte for byte. A
// missing key is added after the section's last non-empty line, a missing section at the end,
// in the file's own line-ending style. A value is cut at its first line break.
std::string setIniValue(std::string_view content, std::string_view section, std::string_view key,
                        std::string_view value);

}  // namespace norquil
