// The indexing records that cross the C interface (the run's status and one
// sweep's matching options) are those of the public header.
#pragma once

#include "pallomir.h"
