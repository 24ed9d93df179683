// Stand-in until sockets land (owner: sock): the listen-queue limit at its start value.
extern "C" {
__attribute__((weak)) int somaxconn = 128;
}
