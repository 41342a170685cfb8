#pragma once
// Connects the run loop of the host to the subsystems above it.
void agent_wire_subsystems();
