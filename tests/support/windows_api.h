#pragma once
// The Windows API for the few helpers of test support that have a Windows form; nothing on other
// systems.

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif
