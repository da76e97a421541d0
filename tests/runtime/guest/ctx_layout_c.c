/* The context record compiled as C: the header's static asserts run here
 * too, and the offsets the C compiler chose are handed to the C++ test. */
#include <stddef.h>

#include "plexon/ctx.h"

size_t plexon_ctx_layout_c(size_t* out) {
  size_t n = 0;
  out[n++] = sizeof(GuestContext);
  out[n++] = _Alignof(GuestContext);
  out[n++] = offsetof(GuestContext, x[30]);
  out[n++] = offsetof(GuestContext, sp);
  out[n++] = offsetof(GuestContext, v[0]);
  out[n++] = offsetof(GuestContext, tpidr);
  out[n++] = offsetof(GuestContext, tpidrro);
  out[n++] = offsetof(GuestContext, start_marker);
  out[n++] = offsetof(GuestContext, stx_fail_count);
  out[n++] = offsetof(GuestContext, current_function);
  out[n++] = offsetof(GuestContext, import_name);
  out[n++] = offsetof(GuestContext, import_site);
  out[n++] = offsetof(GuestContext, v[8].d[0]);
  return n;
}
