#include "proto/crypto_faults.h"

namespace tarlume {

namespace {

// Constant-initialised: reading it costs the sealing path one load.
thread_local CryptoFaultSet t_faults;

}  // namespace

CryptoFaultSet crypto_faults() { return t_faults; }

CryptoFaults::CryptoFaults(CryptoFaultSet faults) : previous_(t_faults) { t_faults = faults; }

CryptoFaults::~CryptoFaults() { t_faults = previous_; }

}  // namespace tarlume
