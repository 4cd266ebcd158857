// list's inventory as people read it (an aligned table) and as programs do (JSON), both drawn
// from the same record and written into a sink, so that a long listing is never held whole.
#pragma once

#include "archives/inventory.h"
#include "render/text.h"

namespace velkaro {

// list: an aligned table (archive, created, size, age, state, expired, note), the leftovers and
// orphan manifests, and a total line.
void renderListTable(const Inventory& inv, TextSink& out);

// list --json: one object, on one line.
void renderListJson(const Inventory& inv, TextSink& out);

}  // namespace velkaro
