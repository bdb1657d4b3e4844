// The driver: the whole program between main and the engines. It parses the
// command line, chooses between chopping and stitching, and owns the exit
// status.
#pragma once

// Parses the options, chops or stitches, and returns the process exit
// status.
int dorva_main(int argc, char** argv);
