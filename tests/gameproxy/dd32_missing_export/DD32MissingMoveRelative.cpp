// An injection library that lacks its last entry point (DD_movR), for the
// holder's missing-entry-point code.
#define EXPORT extern "C" __attribute__((visibility("default")))

EXPORT int DD_btn(int) { return 1; }
EXPORT int DD_whl(int) { return 1; }
EXPORT int DD_key(int, int) { return 1; }
EXPORT int DD_mov(int, int) { return 1; }
EXPORT int DD_str(const char*) { return 1; }
EXPORT int DD_todc(int) { return 0; }
