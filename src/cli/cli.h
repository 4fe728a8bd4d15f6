// The program entries; each main() only calls its run function.
#pragma once

// qtdpack MODE IN OUT: runs one path at the trace level the program was
// built with and returns the process exit status.
int run_qtdpack(int argc, char** argv, int trace_level);

// qtdcat: reads a document back; returns the exit status.
int run_qtdcat(int argc, char** argv);

// qtd COMMAND ...: packs, reads, checks and lists documents; returns the
// exit status.
int run_qtd(int argc, char** argv);

// Closes standard output at the end of a run and returns false when that
// shows that a write failed; `report` prints "PROGRAM: standard output:
// cannot write..." on standard error then.
bool finish_standard_output(const char* program, bool report);
