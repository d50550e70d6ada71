#include "core/globals.h"

char channel_types[channel_count + 1];
int resolution;
int filter_factor;
char units;
int port;
int key;
int block_mode;
char device[device_path_size];
const char *listen_address;
int max_value;
int conversion_ms;
int serial_fd;
int version;
int active[channel_count + 1];
int no_of_active;
int values[channel_count + 1];
channel_filter channel_filters[channel_count];
int socket_fd;
int server_opened;
int sm;
shared_block *sm_ptr;
health_record health;
bool trace_transactions;
