/*
 * Starts qtdcat and passes its status on as the exit status.
 */
#include "cli/cli.h"

int main(int argc, char** argv) { return run_qtdcat(argc, argv); }
