// ostrel: the application shell.  Its own code only starts the application
// run loop; what the application shows and does comes from the platform.
#include "shell/platform/app_main.h"

int main(int argc, char** argv) {
  return NSApplicationMain(argc, const_cast<const char**>(argv));
}
