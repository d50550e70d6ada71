// A stand-in zeltad for the key lock: a forked child that binds the abstract
// Unix socket name of a key, as zeltad does, and holds it until it is killed
// or, when release_fd is given, until every copy of the pipe end that it
// receives there is closed. With as_user (not 0, and the test run as root)
// it runs as that user (uid and gid), as a squatter of another user would.
#pragma once

#include <sys/types.h>

pid_t start_key_holder(key_t key, int *release_fd = nullptr, uid_t as_user = 0);
// Binds the key's lock name in this process; the descriptor, or -1. Only
// calls that are safe in a child forked from a process with threads.
int bind_key_lock(key_t key);
// SIGKILL and reap, if still running.
void end_child(pid_t &pid);
