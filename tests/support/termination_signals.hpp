// SIGTERM, SIGINT and SIGHUP (a terminal that hangs up) for the test
// programs that stand in for a source (the harnesses) or drive one (the
// controller programs): blocked in every thread and read as data on the main
// queue, so that the program can say goodbye to its peer before it exits.
// A SIGHUP that the program inherited ignored (nohup) stays ignored.
#pragma once

// Blocks the three signals in the calling thread and opens a descriptor that reads
// them; -1 (printed) when it cannot. Call it before any thread exists, so
// that every thread inherits the mask.
int termination_signals_block();

// Blocks the three signals in the calling thread, nothing more: for a program that
// blocks them before its shared libraries' initialisers run, and opens the
// descriptor later with termination_signals_block.
void termination_signals_mask();

// Runs the main queue until a signal arrives on fd (from
// termination_signals_block), then stops watching it.
void termination_signals_wait(int fd);
