// The process entry: the service dispatcher path, then one command word.
#pragma once

// Returns the process exit code.
int velvaronix_main(int argc, char** argv);
