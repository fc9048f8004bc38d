// The "tessel" row of the backend registry until the framework backend is built: it
// registers no keys and refuses to create a connection, saying why.
#include <cerrno>

#include "ov_log.h"
#include "vexa_backend.hpp"

long vexa_tessel_create(vexa_backend*, const char* address, ov_config_t*)
{
    ov_error("The tessel backend is not available in this build; cannot connect to '%s'.",
             address != nullptr ? address : "");
    return -EPROTONOSUPPORT;
}

long vexa_tessel_register(ov_config_t*) { return 0; }
