/*
 * Holds the built-in template and builds the shared values of the template package at start-up.
 */
#include "agent/internal/spiffeidtmpl/default.h"

namespace kelto::spiffeidtmpl {

const Template& DefaultTemplate() {
  // Ownership is given up on purpose, so the reference stays valid until the process ends.
  static const Template* t = Require("/users/{{email.domain}}/{{email.username}}").release();
  return *t;
}

void InitOrDie() {
  (void)TagPattern();
  (void)WholeTagPattern();
  (void)ValidationTrustDomain();
  (void)ClusterTags();
  (void)NodeGroupTags();
  (void)SystemdTags();
  (void)AgentAttributeTag();
  (void)UnsafeAttributes();
  (void)DefaultTemplate();
}

}  // namespace kelto::spiffeidtmpl
