#pragma once
// A peer on the home network that never stops: for a process that must end
// cleanly while one sends.

namespace dizodi::test {

// Starts a local-network listener of the library's own (on the library
// queue, on a free loopback port) and a peer that sends it frames without
// end; returns once the first has been answered. The listener and the peer
// live until the process ends.
void startFramePeer();

}  // namespace dizodi::test
