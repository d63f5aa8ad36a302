#pragma once
// devctl simulate: the encoder of a four-camera device.

// argv[0] is "simulate". Returns the process exit status.
int devctl_simulate(int argc, char** argv);
