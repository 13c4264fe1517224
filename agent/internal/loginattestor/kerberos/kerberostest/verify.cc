/*
 * Opens an AP-REQ with a service keytab through libkrb5 and copies the client name and the
 * authenticator's checksum into plain C++ values. The library calls form a chain on one error
 * code: each runs only while code is zero, so the first failure decides the returned text. out is
 * written only when the whole chain succeeds, and both outcomes share the cleanup at the end.
 */
#include "agent/internal/loginattestor/kerberos/kerberostest/verify.h"

#include <krb5/krb5.h>

namespace kelto::kerberostest {

std::string VerifyAPReq(const std::string& apreq, const std::string& keytab_path, Verified* out) {
  krb5_context ctx = nullptr;
  if (krb5_init_secure_context(&ctx)) return "no library context";
  krb5_auth_context ac = nullptr;
  krb5_keytab kt = nullptr;
  krb5_ticket* ticket = nullptr;
  krb5_authenticator* auth = nullptr;
  std::string why;
  krb5_data data{};
  data.data = const_cast<char*>(apreq.data());
  data.length = static_cast<unsigned>(apreq.size());
  krb5_error_code code = krb5_auth_con_init(ctx, &ac);
  // No replay cache: nothing here replays, and it would keep state on disk.
  if (!code) code = krb5_auth_con_setflags(ctx, ac, 0);
  if (!code) code = krb5_kt_resolve(ctx, ("FILE:" + keytab_path).c_str(), &kt);
  if (!code) code = krb5_rd_req(ctx, &ac, &data, nullptr, kt, nullptr, &ticket);
  if (!code) code = krb5_auth_con_getauthenticator(ctx, ac, &auth);
  if (code) {
    const char* m = krb5_get_error_message(ctx, code);
    // The prefix is the same whichever step failed, so a keytab that cannot be read is reported
    // under it too.
    why = std::string("krb5_rd_req: ") + m;
    krb5_free_error_message(ctx, m);
  } else {
    char* name = nullptr;
    if (!krb5_unparse_name(ctx, ticket->enc_part2->client, &name)) out->client = name;
    krb5_free_unparsed_name(ctx, name);
    out->has_checksum = auth->checksum != nullptr;
    if (auth->checksum) {
      out->checksum_type = auth->checksum->checksum_type;
      // The checksum is binary and may hold zero bytes, so the length comes from the library. The
      // copy outlives auth, which is freed below.
      out->checksum.assign(reinterpret_cast<char*>(auth->checksum->contents), auth->checksum->length);
    }
  }
  if (auth) krb5_free_authenticator(ctx, auth);
  if (ticket) krb5_free_ticket(ctx, ticket);
  if (kt) krb5_kt_close(ctx, kt);
  if (ac) krb5_auth_con_free(ctx, ac);
  krb5_free_context(ctx);
  return why;
}

}  // namespace kelto::kerberostest
