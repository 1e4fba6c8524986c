// ExifTool takes its arguments as lines of an argument file, and it does not take every line
// literally: it skips comments, trims white space, rewrites the blanks around an assignment's
// operator and resolves escapes in lines marked "#[CSTR]". This module models how ExifTool reads
// one line and encodes every argument so that it arrives exactly as meant, or refuses it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace tamrel::argfile {

// The line that carries `argument` (without its line feed): the argument itself when ExifTool
// reads it back unchanged, else its "#[CSTR]" form. Refuses (invalidInput) an argument holding
// NUL, and one that needs the "#[CSTR]" form but holds "$" or "@", which that form cannot carry.
Result<std::string> encode_argument(std::string_view argument);

// The argument ExifTool takes from one line of an argument file (the line without its final line
// feed), or nothing for a comment or a blank line. Works on bytes: every character it treats
// specially is ASCII.
std::optional<std::string> exiftool_reads_line(std::string_view line);

}  // namespace tamrel::argfile
