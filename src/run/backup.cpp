#include "run/backup.h"

namespace velkaro {

Result<void> backup() { return fail("not yet"); }

}  // namespace velkaro
