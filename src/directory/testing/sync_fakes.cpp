#include "directory/testing/sync_fakes.h"
