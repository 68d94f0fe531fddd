#pragma once
// The one header an app includes: the facade and every service and record it
// hands out.
#include "dizodi/facade/dizodi.h"
