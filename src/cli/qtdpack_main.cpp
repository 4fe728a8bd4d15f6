#include "cli/cli.h"
#include "ops/ops.h"

#ifndef QTDPACK_TRACE_LEVEL
#define QTDPACK_TRACE_LEVEL 1
#endif

const int trace_level = QTDPACK_TRACE_LEVEL;

int main(int argc, char** argv) { return run_qtdpack(argc, argv); }
