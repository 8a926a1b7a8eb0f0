// Classifies failures for the retry rules of the transfer worker and its HTTPS ticket
// route: whether trying again can help, and whether the other side answered.
//
// Each looks at the chain's typed root (an OS failure, PeerError, Refused) and then at
// the full text; none changes the failure. In this Error model the root fault is the
// only typed element of a chain (the context phrases are plain text), so walking the
// chain for a type is asking the root.
#pragma once

#include "base/error.h"

namespace tarlume {

// True when trying again will not help: a failure on this machine (LocalFault), a key
// the server refused (HelloRefused), an OS failure of the kind not-found (ENOENT)
// or permission-denied (EACCES, EPERM), or numbered 28 (no space) or 122 (quota); else
// a permanent phrase ("permission denied", "no space left", "no such file", "hash
// differs", "update it and try again", ...) anywhere in the lower-cased full text.
// Fails: never. Thread: any.
bool error_is_permanent(const Error& e);

// True when the other side reported the failure: a PeerError root, or a full text
// holding "receiver: " or "sender: " (case as written).
// Fails: never. Thread: any.
bool error_is_from_peer(const Error& e);

// True when the failure is no missing answer: it happened on this machine
// (LocalFault), the server refused this session's key (HelloRefused), or the other
// side reported it (error_is_from_peer). The silent-server rule leaves these alone.
// Fails: never. Thread: any.
bool error_was_answered(const Error& e);

// The HTTPS route's rule: a PeerError or a failure on this machine (LocalFault) is not
// retryable; a Refused is retryable only for status 408, 429 and 500..599; a failure of
// none of these types is retryable unless its full text holds "receiver: ", "sender: ",
// "cannot write", "cannot read", "cannot create", "cannot size" or "cannot move".
// Fails: never. Thread: any.
bool https_error_is_retryable(const Error& e);

}  // namespace tarlume
