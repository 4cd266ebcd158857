// The statements of a --check-sql file: each ends with ";" and may span lines. Comments ("--" to
// the end of the line, and "/* */", which nest) are left out, a block comment as one space.
// A ";" inside a string ('', with '' doubled; E'', with backslash escapes too), a quoted
// identifier ("", with "" doubled) or a dollar-quoted body ($$ or $tag$) is part of the
// statement, as the server reads it. Each statement comes back trimmed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "sys/error.h"

namespace velkaro {

// Errors: "statement <n> does not end with ';'" for text after the last ";" other than space
// and comments or a block comment that never ends, and "statement <n> is empty" for a ";" with
// nothing before it.
Result<std::vector<std::string>> splitStatements(std::string_view text);

// Reads `path` and splits it. Errors: the read's ("open <path>: ..."), or "<path>: " followed by
// splitStatements' error.
Result<std::vector<std::string>> loadCheckSql(const std::string& path);

}  // namespace velkaro
