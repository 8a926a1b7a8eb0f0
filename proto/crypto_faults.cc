#include "proto/crypto_faults.h"

namespace tarlume {

namespace {

// Constant-initialised: reading it costs the sealing path one load. Word-aligned
// because mold 1.10 places a program's only, byte-aligned TLS block so that RELRO
// starts on an unmapped page, and the program then fails to load. Initial-exec in the
// modules opened late too: a block of dynamic TLS is reached through __tls_get_addr,
// where ThreadSanitizer guesses the block's size from the heap around it and can then
// fail to allocate its shadow.
alignas(8) thread_local CryptoFaultSet t_faults __attribute__((tls_model("initial-exec")));

}  // namespace

CryptoFaultSet crypto_faults() { return t_faults; }

CryptoFaults::CryptoFaults(CryptoFaultSet faults) : previous_(t_faults) { t_faults = faults; }

CryptoFaults::~CryptoFaults() { t_faults = previous_; }

}  // namespace tarlume
