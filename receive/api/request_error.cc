/*
 * Turns a request that got no reply into one Unreached failure whose text is the finished user
 * sentence, and renders both failure kinds for debugging. The sentence is picked first by words in
 * the failure's text, then by its type or OS code, so the order of the tests matters.
 */
#include "receive/api/request_error.h"

#include <cerrno>

namespace tarlume {

std::string Mismatch::debug() const { return "Mismatch { message: \"" + message_ + "\" }"; }

std::string Unreached::debug() const { return "Unreached { message: \"" + message_ + "\" }"; }

Error describe_request_error(const ServerClient& client, const Error& failure) {
  const std::string detail = failure.text();
  // The match is case-sensitive and rests on the wording of the failure, so rewording it in the
  // TLS layer would send a certificate failure to one of the later sentences.
  if (detail.find("certificate") != std::string::npos || detail.find("UnknownIssuer") != std::string::npos) {
    return Error::make<Unreached>(client.address +
                                  "'s security certificate could not be verified, so nothing was sent. Ask the "
                                  "server's administrator to fix its certificate. If your company uses its own "
                                  "certificate authority, add it to Tarlume: in Tarlume Desktop's settings, or "
                                  "with --ca-file. (" +
                                  detail + ")");
  }
  // The root is the innermost cause; the phrases above it only say where it happened.
  if (failure.holds<HttpTimeout>() || failure.os_code() == ETIMEDOUT) {
    return Error::make<Unreached>(client.address + " took too long to answer. Check your connection, then try again.");
  }
  return Error::make<Unreached>("Could not reach " + client.address + ". Check your connection, then try again. (" +
                                detail + ")");
}

}  // namespace tarlume
