/*
 * Defines the package's error sentinels as function-local statics: each is built on the first
 * call, and later calls return the same object for xerrors::Is to match.
 */
#include "agent/internal/sigstore/sigstore.h"

namespace kelto::sigstore {

const xerrors::Error& ErrImageNotSigned() {
  static const xerrors::Error e = xerrors::Sentinel("image has no Sigstore signatures");
  return e;
}

const xerrors::Error& ErrIdentityMismatch() {
  static const xerrors::Error e = xerrors::Sentinel("identity mismatch");
  return e;
}

const xerrors::Error& ErrTagMoved() {
  static const xerrors::Error e = xerrors::Sentinel("tag does not hold the running image");
  return e;
}

}  // namespace kelto::sigstore
