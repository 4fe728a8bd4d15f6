// The trace level of the file-level operations that the tests call in
// process; the programs define their own.
#include "ops/ops.h"

const int trace_level = 1;
