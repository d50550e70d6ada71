// A stand-in zeltad for the key lock: a forked child that binds the abstract
// Unix socket name of a key, as zeltad does, and holds it until it is killed
// or, when release_fd is given, until every copy of the pipe end that it
// receives there is closed.
#pragma once

#include <sys/types.h>

pid_t start_key_holder(key_t key, int *release_fd = nullptr);
// SIGKILL and reap, if still running.
void end_child(pid_t &pid);
