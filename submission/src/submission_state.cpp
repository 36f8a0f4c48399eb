#include "talvenor/submission/submission_state.h"
