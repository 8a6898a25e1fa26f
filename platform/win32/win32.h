// Everything of the Win32 stand-in layer.
#pragma once

#include "platform/win32/error.h"
#include "platform/win32/path.h"
#include "platform/win32/sync.h"
#include "platform/win32/time.h"
#include "platform/win32/types.h"
