#include "pelorix/adapter/endpoint/endpoint.h"
