// Lexical paths: nothing here resolves a symbolic link or needs the path to exist.
// Written by hand because the rules are exact: "/.." is "/", ".." stays at the head of a
// relative path, and no trailing "/" survives except on "/" itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "sys/error.h"

namespace velkaro {

// Collapses "//", drops ".", folds "x/..", drops ".." at the root, strips the trailing "/".
// The empty path cleans to ".".
std::string cleanPath(std::string_view path);

// `a` and `b` joined with one "/" and cleaned; an empty side is left out.
std::string joinPath(std::string_view a, std::string_view b);

// The working directory: $PWD when it is absolute and names the same file as ".", otherwise
// getcwd(). Errors: "stat .: <reason>" when "." cannot be examined with $PWD absolute, else
// "getwd: <reason>".
Result<std::string> workingDirectory();

// An absolute value is cleaned; any other is joined to the working directory and cleaned.
Result<std::string> absolutePath(std::string_view value);

// The lexical path from `base` to `target`, both absolute and clean: "." when equal, otherwise
// ".." for each element of `base` left after the common head, then the rest of `target`.
std::string relativePath(std::string_view base, std::string_view target);

}  // namespace velkaro
