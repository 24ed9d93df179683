// Entry of korvan-v6-hc.
#include "sys/init/startup.h"

int main(int argc, char **argv)
{
    return korvan_main(argc, argv);
}
