// The built-in SPIFFE ID template and the start-up of the template package.
#pragma once

#include "agent/internal/spiffeidtmpl/template.h"

namespace kelto::spiffeidtmpl {

// "/users/{{email.domain}}/{{email.username}}", made with Require on first
// use.
const Template& DefaultTemplate();

// Builds every package value in order: the tag patterns, the validation
// trust domain, the predicate lists, the agent attribute predicate, the
// unsafe names, then the default template. Called once at process start, so
// that a value that cannot be built stops the process (one line on standard
// error, status 1) before any work begins; later calls return at once.
void InitOrDie();

}  // namespace kelto::spiffeidtmpl
