// common.cpp - OS-independent parts of the platform layer.
//
// WARNING: nothing here may call the operating system; the OS folders (linux/) hold that.
#include "platform/platform.h"
