#pragma once
// The guest functions the codec decoders answer, in binding order.

#include <cstddef>

namespace vexa::media {
std::size_t codec_binding_count();
// The mangled name of binding i; null past the end.
const char* codec_binding_name(std::size_t i);
}  // namespace vexa::media
