/*
 * Hands the arguments to velvaronix_main, whose result becomes the exit code.
 */
#include "app/entry.h"

int main(int argc, char** argv) { return velvaronix_main(argc, argv); }
