/*
 * Connects the subsystems first, then agent_main runs and gives the exit code.
 */
#include "app/wiring.h"
#include "host/agent.h"

int main(int argc, char** argv) {
  agent_wire_subsystems();
  return agent_main(argc, argv);
}
