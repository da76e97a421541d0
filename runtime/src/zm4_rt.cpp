// libzm4_rt.so is assembled from the area libraries; their exported entry
// points are linked in whole. This unit only gives the library a source.
#include "vexa/export.h"
