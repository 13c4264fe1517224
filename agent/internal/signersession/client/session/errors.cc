/*
 * Classifies errors by status code and exact message together, which separates failures that share
 * a code. An error without a status matches nothing, and a reworded message no longer matches.
 */
#include "agent/internal/signersession/client/session/errors.h"

namespace kelto::session {

bool IsStatus(const xerrors::Error& err, xerrors::Code code, std::string_view message) {
  const xerrors::StatusDetail* st = xerrors::FindStatus(err);
  return st != nullptr && st->code == code && st->message == message;
}

bool IsClusterConfigNotReady(const xerrors::Error& err) {
  return IsStatus(err, xerrors::Code::kUnavailable, kClusterConfigNotReadyMessage);
}

bool IsClusterVersionKeyProofInvalid(const xerrors::Error& err) {
  return IsStatus(err, xerrors::Code::kUnauthenticated, kClusterVersionKeyProofInvalidMessage);
}

}  // namespace kelto::session
