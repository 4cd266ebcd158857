// How a restore's result is shown, whole or in part: one line for a success (and one naming the
// roles it created), and the same as JSON. Nothing here prints.
#pragma once

#include <string>
#include <vector>

#include "restore/restore.h"
#include "restore/table_restore.h"

namespace velkaro {

// "restored <archive> into <target>: <n> tables in <s> s", ", with its owners and privileges"
// after --owners, then createdRolesLine.
std::string restoreLine(const RestoreResult& result);

// {"ok": true, "archive", "target", "tables", "seconds", ...}; or {"ok": false, "error"}.
std::string restoreJson(const RestoreResult& result);
std::string restoreErrorJson(const std::string& error);

// What an operator reads: "restored core.orders, core.customers (24 entries) from <archive> into
// <target> in 1.2 s", "restored a copy of core.orders into schema x of <target> ...", and the
// same as one JSON object.
std::string tableRestoreLine(const TableRestoreResult& result);
std::string tableRestoreJson(const TableRestoreResult& result);

// "created 2 roles without passwords: a, b; set a password ..." with its line break; "" for none.
std::string createdRolesLine(const std::vector<std::string>& created);

}  // namespace velkaro
