/*
 * Includes the command header, then main returns 0 without doing anything.
 */
#include "engine/lumivarn_engine/cmd/cmd.hpp"
int main() {
  return 0;
}
