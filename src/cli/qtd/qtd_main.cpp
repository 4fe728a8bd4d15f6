/*
 * Hands the arguments to run_qtd and exits with its result.
 */
#include "cli/cli.h"

int main(int argc, char** argv) { return run_qtd(argc, argv); }
