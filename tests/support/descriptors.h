// The process's open descriptors, for tests that check nothing leaks.
#pragma once

namespace testnet {

// The descriptors this process holds open (those in /proc/self/fd).
int OpenDescriptors();

}  // namespace testnet
