/*
 * Hands the command line to RunMain and exits with its result.
 */
#include "run/run.h"

int main(int argc, char** argv) { return tavrick::RunMain(argc, argv); }
