/*
 * Starts the program by handing its arguments and the compile-time trace level to run_qtdpack.
 */
#include "cli/cli.h"

#ifndef QTDPACK_TRACE_LEVEL
#define QTDPACK_TRACE_LEVEL 1
#endif

int main(int argc, char** argv) { return run_qtdpack(argc, argv, QTDPACK_TRACE_LEVEL); }
