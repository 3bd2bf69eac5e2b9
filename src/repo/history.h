// The history queries live in src/history/.
#pragma once

#include "history/history.h"
