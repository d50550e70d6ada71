// Placeholder until the query server lands.
#include "server/server.h"
#include "core/globals.h"
void open_socket() { server_opened = 1; }
void poll_socket() {}
int answer_request(const char *, char *, size_t) { return 0; }
