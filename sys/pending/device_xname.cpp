// Stand-in until device attach lands (owner: the device-attach task): no device has a name.
struct device;

extern "C" __attribute__((weak)) const char *device_xname(const struct device *)
{
    return "?";
}
