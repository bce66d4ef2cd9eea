// The platform's definitions of the os room's types, for the files every platform shares (as
// libuv's uv.h takes uv/unix.h or uv/win.h).
#pragma once

#ifdef _WIN32
#include "os/native_windows.hpp"
#else
#include "os/native_linux.hpp"
#endif
