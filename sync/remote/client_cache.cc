#include "sync/remote/client_cache.h"

#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "tls/trust_config.h"

namespace tarlume {
namespace {

struct Cache {
  std::mutex mu;
  // The trust every cached client was built under; another one empties the cache.
  TlsClientConfigRef trust;
  std::map<std::pair<std::string, std::string>, ServerClient, std::less<>> clients;
  uint64_t builds = 0;
};

Cache& cache() {
  static Cache c;
  return c;
}

}  // namespace

Result<ServerClient> shared_server_client(std::string_view origin, std::string_view identity) {
  // set_trusted_certificates drops the cached configuration, so a new pointer here is a
  // change of trust.
  TlsClientConfigRef trust = tls_client_config();
  Cache& c = cache();
  const std::lock_guard lock(c.mu);
  if (c.trust != trust) {
    c.clients.clear();
    c.trust = std::move(trust);
  }
  auto key = std::make_pair(std::string(origin), std::string(identity));
  if (auto it = c.clients.find(key); it != c.clients.end()) return it->second;
  TL_ASSIGN(ServerClient made, ServerClient::make(origin, identity));
  ++c.builds;
  c.clients.emplace(std::move(key), made);
  return made;
}

uint64_t shared_server_client_builds() {
  Cache& c = cache();
  const std::lock_guard lock(c.mu);
  return c.builds;
}

}  // namespace tarlume
