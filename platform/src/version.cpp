// Identifies the platform layer in logs and tools.
extern "C" const char plat_version[] = "korvan platform layer 0.1";
