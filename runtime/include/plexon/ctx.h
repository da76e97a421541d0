/* The guest context record shared by the recompiled game code and the
 * runtime: one per guest thread, passed first to every runtime export.
 * Context ABI version 3. The offsets are binding for both sides. */
#ifndef PLEXON_CTX_H
#define PLEXON_CTX_H

#include <stdint.h>

#define PLEXON_CTX_ABI_VERSION 3u
#define PLEXON_CTX_SIZE 880u

#ifdef __cplusplus
#define PLEXON_ALIGNAS(n) alignas(n)
#define PLEXON_STATIC_ASSERT static_assert
extern "C" {
#else
#define PLEXON_ALIGNAS(n) _Alignas(n)
#define PLEXON_STATIC_ASSERT _Static_assert
#endif

typedef union PlexonV128 {
  uint8_t b[16];
  uint16_t h[8];
  uint32_t s[4];
  uint64_t d[2];
  float f32[4];
  double f64[2];
} PlexonV128;

typedef struct GuestContext {
  uint64_t x[31];                 /* 0x000 x0..x30; x30 is the link register */
  uint64_t sp;                    /* 0x0F8 */
  PLEXON_ALIGNAS(16) PlexonV128 v[32]; /* 0x100 v0..v31 */
  uint8_t lifted_0x300[32];       /* 0x300 owned by the lifted code */
  uint64_t tpidr;                 /* 0x320 user thread pointer */
  uint64_t tpidrro;               /* 0x328 read-only thread pointer (TLS page) */
  uint64_t start_marker;          /* 0x330 all ones whenever the runtime starts a context */
  uint8_t lifted_0x338[16];       /* 0x338 owned by the lifted code */
  uint64_t stx_fail_count;        /* 0x348 failing store-exclusive counter */
  uint64_t current_function;      /* 0x350 guest address of the running lifted function */
  uint64_t import_name;           /* 0x358 const char* while a host_import runs */
  uint64_t import_site;           /* 0x360 call site (x30 - 4) while a host_import runs */
  uint64_t lifted_0x368;          /* 0x368 owned by the lifted code */
} GuestContext;

#define PLEXON_OFFSETOF(f) __builtin_offsetof(GuestContext, f)
PLEXON_STATIC_ASSERT(sizeof(GuestContext) == PLEXON_CTX_SIZE, "GuestContext is 880 bytes");
PLEXON_STATIC_ASSERT(__alignof__(GuestContext) == 16, "GuestContext is 16-byte aligned");
PLEXON_STATIC_ASSERT(PLEXON_OFFSETOF(x[30]) == 0x0F0, "x30");
PLEXON_STATIC_ASSERT(PLEXON_OFFSETOF(sp) == 0x0F8, "sp");
PLEXON_STATIC_ASSERT(PLEXON_OFFSETOF(v) == 0x100, "v0");
PLEXON_STATIC_ASSERT(PLEXON_OFFSETOF(lifted_0x300) == 0x300, "lifted words");
PLEXON_STATIC_ASSERT(PLEXON_OFFSETOF(tpidr) == 0x320, "tpidr");
PLEXON_STATIC_ASSERT(PLEXON_OFFSETOF(tpidrro) == 0x328, "tpidrro");
PLEXON_STATIC_ASSERT(PLEXON_OFFSETOF(start_marker) == 0x330, "start marker");
PLEXON_STATIC_ASSERT(PLEXON_OFFSETOF(stx_fail_count) == 0x348, "stx counter");
PLEXON_STATIC_ASSERT(PLEXON_OFFSETOF(current_function) == 0x350, "current function");
PLEXON_STATIC_ASSERT(PLEXON_OFFSETOF(import_name) == 0x358, "import name");
PLEXON_STATIC_ASSERT(PLEXON_OFFSETOF(import_site) == 0x360, "import call site");

/* A lifted or host function: takes the context alone. */
typedef void (*PlexonHostFn)(GuestContext* ctx);

#ifdef __cplusplus
}
#endif

#endif /* PLEXON_CTX_H */
