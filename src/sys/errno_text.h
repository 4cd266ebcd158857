// Text of a failed system call, in the platform's own form: the C library's description of an
// error number in lower case ("no such file or directory"), or "errno N" for a number without
// one. The texts that messages are known by are pinned in the unit tests.
#pragma once

#include <string>
#include <string_view>

#include "sys/error.h"

namespace velkaro {

std::string errnoText(int err);

// "<op> <path>: <text>", e.g. "open /srv/x: permission denied".
Error pathError(std::string_view op, std::string_view path, int err);

// "rename <old> <new>: <text>".
Error renameError(std::string_view from, std::string_view to, int err);

// "<call>: <text>", for a call that names no path.
Error syscallError(std::string_view call, int err);

}  // namespace velkaro
