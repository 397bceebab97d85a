// The program entry of corvane: the whole run is the job driver's.
#include "pl/pl_main.h"

int main(int argc, char** argv)
{
    return corvane::pl_main(argc, argv);
}
