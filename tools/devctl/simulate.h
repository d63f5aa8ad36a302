#pragma once
// devctl simulate: the encoder of a four-camera device.

// Runs the simulated encoder until SIGINT or SIGTERM: fills in missing
// stream-3 configuration, follows the configuration live and publishes a
// picture stream for channels 1 to 4 on encoder streams 2, 5, 8 and 11.
// argv[0] is "simulate", the options follow. Returns the process exit status:
// 0 after a clean stop (or --help), 1 when the device cannot be set up, 2 on
// bad options.
int devctl_simulate(int argc, char** argv);
