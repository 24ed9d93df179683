// Entry of korvan-v6-hc.
#include "sys/process_start.h"

int main(int argc, char **argv)
{
    return korvan_main(argc, argv);
}
