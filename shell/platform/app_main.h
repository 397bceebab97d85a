// The platform call that starts an application: it runs the application's
// event loop until the application quits and returns the exit status.
//
// On macOS it is the system's own.  Elsewhere this project supplies a
// stand-in of the same name and shape (run_loop.cpp) with a minimal run loop.
#pragma once

extern "C" int NSApplicationMain(int argc, const char* argv[]);
