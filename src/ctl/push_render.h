// What push shows: one line per archive, then one per object that retention deleted, then the
// problems; or the same as one JSON document.
#pragma once

#include <string>

#include "ctl/push.h"

namespace velkaro {

// "pushed <archive> (<bytes> bytes in <s> s)", "skipped <archive>: already in the store",
// "FAIL <archive>: <reason>", "deleted <object>", "FAIL retention: <reason>".
std::string renderPushText(const PushReport& report);

// {"archives": [{"archive", "outcome", "bytes", "seconds", "reason"}], "deleted": [...],
//  "problems": [...], "ok": bool} on one line.
std::string renderPushJson(const PushReport& report);

}  // namespace velkaro
