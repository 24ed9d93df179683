// Weak stand-ins until the clock lands: no ticks yet.
extern "C" {
__attribute__((weak)) int hz = 0;
__attribute__((weak)) int tick = 0;
}
