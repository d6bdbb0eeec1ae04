#include "pelorix/adapter/service/service.h"
