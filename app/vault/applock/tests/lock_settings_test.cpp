#include "app_lock_fixture.h"
