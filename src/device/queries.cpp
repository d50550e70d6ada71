// Placeholder until the queries land.
#include "device/device.h"
int reading_command(int) { return 0; }
int get_version() { return 0; }
int get_reading(int *, int) { return 0; }
