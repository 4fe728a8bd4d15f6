// The program entries; each main() only calls its run function.
#pragma once

// qtdpack MODE IN OUT: runs one path and returns the process exit status.
int run_qtdpack(int argc, char** argv);

// qtdcat: reads a document back; returns the exit status.
int run_qtdcat(int argc, char** argv);
