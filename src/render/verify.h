// verify's results: a line per archive checked, the whole run as JSON, and the progress line
// while it runs. Nothing here prints.
#pragma once

#include <string>
#include <vector>

#include "archives/archive_check.h"
#include "ctl/verify.h"

namespace velkaro {

// verify: "OK <archive> (<bytes> bytes)", "FAIL <archive>: <reason>; <reason>" or
// "GONE <archive>: deleted while it was verified", one line.
std::string verifyLine(const ArchiveCheck& check);

// verify --json of either store, one object on one line: {"directory": where (the directory, or
// s3://bucket/prefix), "archives": [{"archive", "result", "bytes", "problems"}], "passed": bool}.
std::string verifyJson(const std::string& where, const std::vector<ArchiveCheck>& checks);

// "verify: 3/8 archives, 412.0 MiB of 1.0 GiB, 820.4 MiB/s" (no line end); while no archive is
// being read and some wait for pg_restore, "..., waiting for pg_restore --list" in place of the rate.
std::string progressLine(const VerifyProgress& p);

}  // namespace velkaro
