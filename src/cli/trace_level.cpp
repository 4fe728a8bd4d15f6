/*
 * Gives other code the compile-time trace level as a constant, 1 by default.
 */
#include "cli/cli.h"

#ifndef QTDPACK_TRACE_LEVEL
#define QTDPACK_TRACE_LEVEL 1
#endif

const int trace_level = QTDPACK_TRACE_LEVEL;
