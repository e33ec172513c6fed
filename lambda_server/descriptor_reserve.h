// File descriptors: the soft limit raised to the hard one at start-up, and a reserve at the
// top of the range that scripts cannot take, so that the gRPC listener always finds a
// descriptor for a new connection.
//
// Why a ceiling on the descriptor number: gRPC closes a listening port for good when
// `accept` fails with EMFILE, and its accept cannot be given a spare descriptor at the right
// moment. So scripts must fail first. Every descriptor a script can open (io.open, io.lines,
// io.popen, io.tmpfile, LuaSocket's sockets and accepts, the periphery devices) is made by
// code linked statically into the service; the service's link wraps those libc calls
// (script_descriptors.cc). The kernel hands out the lowest free number, so a descriptor
// numbered at or above the ceiling means that every number below it is taken: the wrapper
// closes it again and fails with EMFILE ("Too many open files"). Scripts thus never hold a
// number in the top kReservedDescriptors, which stay for gRPC's own sockets and files.
#pragma once

#include <sys/resource.h>

#include "absl/status/statusor.h"

namespace varnok::lambda_server {

// Descriptors below the soft limit that scripts cannot take.
inline constexpr rlim_t kReservedDescriptors = 256;

// Raises the soft RLIMIT_NOFILE to the hard limit and sets the scripts' ceiling below it.
// Returns the soft limit now in force.
absl::StatusOr<rlim_t> raise_descriptor_limit();

// The lowest descriptor number a script may not hold; 0 when no ceiling is set (then the
// wrappers only add close-on-exec).
int script_descriptor_ceiling();

// Marks every descriptor above standard error close-on-exec: those the process inherited
// (a shell that starts the service may pass its own, such as the pipes bash keeps at 250 and
// up) and any opened before, so that no child process of a script inherits them.
absl::Status close_inherited_descriptors_on_exec();

}  // namespace varnok::lambda_server
