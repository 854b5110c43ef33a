#include "api_client_fixture.h"
