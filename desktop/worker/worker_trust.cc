#include "desktop/worker/worker_trust.h"

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "tls/trust_config.h"
#include "tls/trusted_file.h"

namespace tarlume {

void hand_trusted_folder(ChildSpec& spec, const std::optional<std::filesystem::path>& folder) {
  const std::string name(kTrustedFolderVariable);
  if (folder && !folder->empty()) {
    spec.env.emplace_back(name, folder->native());
  } else {
    spec.unset.push_back(name);
  }
}

void install_handed_trust() {
  const char* folder = std::getenv(std::string(kTrustedFolderVariable).c_str());
  std::vector<CertificateDer> list;
  if (folder != nullptr && *folder != '\0') {
    // A file that cannot be read or holds no certificate trusts nothing, as at the
    // window's start.
    Result<std::vector<CertificateDer>> read = read_trusted_certificates(folder);
    if (read.ok()) list = std::move(*read);
  }
  set_trusted_certificates(std::move(list));
}

}  // namespace tarlume
