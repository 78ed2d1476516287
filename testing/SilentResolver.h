#pragma once

#include <string>

namespace velmora::testing {

// A name resolver that never answers, for tests of what a lookup that hangs does.
//
// isolate() gives the calling process a mount and a network namespace of its own (inside a
// user namespace of its own when it may not make them directly, so that it works for root
// and for other users alike). There the loopback interface is up, a UDP socket is bound to
// 127.0.0.1:53 and never read, and a resolv.conf naming it (with the longest retry times the
// C library takes) is mounted over /etc/resolv.conf: every DNS lookup of the process waits
// minutes for an answer that never comes. The host's own files are not changed, and
// 127.0.0.1 still reaches servers the process starts afterwards.
//
// Call it in a child process of the test (a death test's), while that process has one
// thread only: a namespace is a thread's, and a user namespace can only be made by a
// process of one thread. Returns an empty string, or what failed.
class SilentResolver {
 public:
  static std::string isolate();
  // Why isolate() cannot work on this machine, or an empty string when it can: tried once
  // in a child process of one thread, which then ends. A chroot (whose "/" is not a mount
  // point), a container without the right to make namespaces, or a kernel that allows no
  // user namespaces refuses the sandbox; a test then says so and is skipped, rather than
  // failing for what the machine will not give it.
  static std::string refusedBecause();
};

}  // namespace velmora::testing
