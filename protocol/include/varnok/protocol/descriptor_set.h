// The serialized FileDescriptorSet of every schema the service knows, for reflection.
#pragma once

#include <string_view>

namespace varnok::embedded {
std::string_view reflection_descriptor_set();
}  // namespace varnok::embedded
