#pragma once

// Entry points the game executable imports from libzm4_rt.so.
#ifdef __cplusplus
#define VEXA_EXPORT extern "C" __attribute__((visibility("default")))
#else
#define VEXA_EXPORT __attribute__((visibility("default")))
#endif
