#include "talvenor/submission/delivery_policy.h"
