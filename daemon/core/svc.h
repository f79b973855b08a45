// Control of init services and processes, through init's property protocol and /proc.
#pragma once

// Starts `name` until init reports it "running": 0, or -1 when its status property is missing
// or it is not running after three requests.
int utilEnableService(const char *name);
// Stops `name` until init reports it "stopped": 0 or -1, as utilEnableService.
int utilDisableService(const char *name);
// The pid of the first process in /proc whose status Name line contains `name`, or -1.
int utilGetPidByName(const char *name);
// Takes the handset out of normal operation: keeps the media server running, stops the boot
// animation, the network daemon, the display compositor and the framework, and terminates the
// framework's main process. Results are only logged, under the name `caller`.
void utilStopFramework(const char *caller);
// Runs `cmd` with the shell and waits for it. The shell's exit status, or -1.
int utilSystem(const char *cmd);
