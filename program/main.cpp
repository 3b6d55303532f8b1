/*
 * Passes the program's parts to velvaronix_main and returns its result.
 */
#include "app/entry.h"
#include "program/composition.h"

int main(int argc, char** argv) {
  const ProgramParts parts = program_parts();
  return velvaronix_main(argc, argv, parts);
}
