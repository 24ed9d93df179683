// Weak stand-in until the start options land: the `ipsec` option is off.
extern "C" {
__attribute__((weak)) int zyxvyo_ipsec_enabled = 0;
}
