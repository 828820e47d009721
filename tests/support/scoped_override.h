#pragma once

// The scoped override of a replaceable function value (or any variable) is
// the program's own; tests reach it here with the rest of their kit.
#include "common/runtime/util/scoped_override.h"

namespace ferncastle::testkit {

using util::ScopedOverride;

}  // namespace ferncastle::testkit
