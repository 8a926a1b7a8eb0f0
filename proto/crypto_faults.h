// The seam through which tests make the random source or the cipher fail, to reach the
// error paths of their callers. The product never sets a fault.
#pragma once

namespace tarlume {

// The faults in force on the calling thread.
struct CryptoFaultSet {
  bool random = false;  // the system random source fails
  bool seal = false;    // the cipher refuses to seal
};

// The calling thread's faults; all false unless a CryptoFaults is alive on it.
// Fails: never. Thread: any; sees its own thread only.
CryptoFaultSet crypto_faults();

// Puts `faults` in force on the calling thread while it lives, then restores what was.
// Thread: made and destroyed on one thread; other threads are unaffected.
class CryptoFaults {
 public:
  explicit CryptoFaults(CryptoFaultSet faults);
  CryptoFaults(const CryptoFaults&) = delete;
  CryptoFaults& operator=(const CryptoFaults&) = delete;
  ~CryptoFaults();

 private:
  CryptoFaultSet previous_;
};

}  // namespace tarlume
