// The platform call that reports the keyboard modifier keys held right now.
//
// On macOS it is the system's own, from its framework.  Elsewhere this
// project supplies a stand-in of the same name and shape (x_key_modifiers.cpp)
// that reads the X keyboard state and answers with the same mask bits:
// 0x100 command, 0x200 shift, 0x400 caps lock, 0x800 option, 0x1000 control.
#pragma once

#if defined(__APPLE__)
#include <Carbon/Carbon.h>
#else
#include <cstdint>

// The modifier mask at the moment of the call; 0 when no keyboard state can
// be read (no X display reachable).
extern "C" uint32_t GetCurrentKeyModifiers(void);
#endif
