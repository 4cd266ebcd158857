// Every result record's rendering at once, for the files that still include this header rather
// than the one they need (src/cmd/ctl_restore.cpp); it goes once none does.
#pragma once

#include "render/check.h"
#include "render/config.h"
#include "render/list.h"
#include "render/metrics.h"
#include "render/progress.h"
#include "render/text.h"
#include "render/verify.h"
