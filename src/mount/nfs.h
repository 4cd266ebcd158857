// Production gate for the backup mount: the mount path must itself be the mount point of an NFS
// file system in the kernel's mount table of this process. Matching is exact, byte for byte: no
// case folding, no prefix matching, no decoding of the kernel's octal escapes, no link resolution.
// Lines of an unexpected shape are skipped, never an error of their own.
#pragma once

#include <string>
#include <string_view>

#include "sys/error.h"

namespace velkaro {

// No error when some line of `mountTable` (mountinfo layout) names exactly `mountPath` as its
// mount point with the type "nfs" or "nfs4"; otherwise "backup mount <path> is not mounted as NFS".
Result<void> matchNfsMount(std::string_view mountTable, std::string_view mountPath);

// Reads /proc/self/mountinfo whole and matches it; its open or read error comes back unchanged.
Result<void> nfsMount(const std::string& mountPath);

}  // namespace velkaro
