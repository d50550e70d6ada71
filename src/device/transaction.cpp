// Placeholder until the transaction lands.
#include "device/device.h"
int command(unsigned char *, int, int, int) { return -1; }
