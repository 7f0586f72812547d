// The Xlib headers that the platform layer uses. Xlib defines the macro `Status`, which
// would hide halvoro::Status; it is dropped once the declarations that use it are read.
#pragma once

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#undef Status
