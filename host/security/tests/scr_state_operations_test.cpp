#include "qela/host/scr_state_store.h"
