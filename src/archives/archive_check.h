// Checks one archive against its manifest, reading it as a backup run read it before publishing:
// the manifest decodes and names the archive, and the archive's size and SHA-256 are the
// manifest's. Then, as asked, pg_restore --list reads its table of contents, and a deep check
// has pg_restore read every data block (--file=/dev/null), which catches data cut short behind
// an intact table of contents. A size that differs from the manifest's is found before anything
// is read and ends the check there: no hash and no pg_restore. Nothing in the directory is changed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store/archive_ref.h"
#include "sys/fd.h"

namespace velkaro {

enum class CheckDepth : std::uint8_t {
    manifest,  // size and SHA-256 against the manifest
    list,      // and pg_restore --list
    deep,      // and pg_restore --file=/dev/null
};

struct ArchiveCheck {
    std::string name;
    bool gone = false;                  // deleted (by retention) while it was being checked
    std::vector<std::string> problems;  // every reason it fails, in the order found; none: it passed
    std::int64_t bytes = 0;             // bytes read and hashed
};

// Checks `archive` ("cp-*.dump" in its directory). A tool is found by the same command search as a backup
// run's; pg_restore reads the very file that is hashed, through the descriptor the check opened,
// whatever is renamed over the name meanwhile. `progress`, when given, is called with the bytes
// hashed so far after every piece, and `hashed`, when given, once the hash is done and the check
// waits for pg_restore alone. `opened`, when given, receives that descriptor if the check passed,
// so that a caller goes on with exactly the bytes that were verified. A manifest that covers a
// roles file (store/roles_file.h) has it checked too, by size and SHA-256; `roles`, when given,
// receives its bytes if the check passed (and stays empty for a manifest that covers none).
ArchiveCheck checkArchive(const ArchiveRef& archive, CheckDepth depth,
                          void (*progress)(void* context, std::int64_t bytes) = nullptr,
                          void* context = nullptr, void (*hashed)(void* context) = nullptr,
                          Fd* opened = nullptr, std::optional<std::string>* roles = nullptr);

// The name under which a child that holds `fd` as its descriptor 3 opens that same file.
inline constexpr const char* kInheritedArchive = "/proc/self/fd/3";

}  // namespace velkaro
