// The statements of a --check-sql file: each ends with ";" and may span lines; "--" comments are
// ignored. A ";" or "--" inside a quoted string, a quoted identifier or a dollar-quoted body is
// part of the statement. Each statement comes back trimmed, comments left in place inside it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "sys/error.h"

namespace velkaro {

// Errors: "statement <n> does not end with ';'" for text after the last ";" other than space
// and comments, and "statement <n> is empty" for a ";" with nothing before it.
Result<std::vector<std::string>> splitStatements(std::string_view text);

// Reads `path` and splits it. Errors: the read's ("open <path>: ..."), or "<path>: " followed by
// splitStatements' error.
Result<std::vector<std::string>> loadCheckSql(const std::string& path);

}  // namespace velkaro
