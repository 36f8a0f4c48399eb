#include "talvenor/submission/transport.h"
