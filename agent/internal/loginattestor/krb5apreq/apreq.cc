/*
 * Builds a Kerberos AP-REQ by hand as nested DER strings. Small helpers each wrap finished content
 * in a tag and length, so a structure is written from the inside out. BuildAPReq encodes the
 * authenticator, encrypts it through the library with the session key, and places the result
 * beside the unchanged ticket.
 */
#include "agent/internal/loginattestor/krb5apreq/apreq.h"

#include <krb5/krb5.h>
#include <openssl/rand.h>

#include <chrono>
#include <ctime>

namespace kelto::krb5apreq {
namespace {

// The usage number enters the key derivation, so a receiver decrypting under another number would
// fail.
constexpr krb5_keyusage kAuthenticatorUsage = 11;

// DER: tag, definite length, contents.
std::string Tlv(uint8_t tag, std::string_view content) {
  std::string out(1, static_cast<char>(tag));
  const size_t n = content.size();
  if (n < 0x80) {
    out.push_back(static_cast<char>(n));
  } else {
    std::string len;
    // Long form, most significant byte first: a length of 300 is 0x012c, so the bytes are 82 01
    // 2c.
    for (size_t v = n; v; v >>= 8) len.insert(len.begin(), static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>(0x80 | len.size()));
    out += len;
  }
  out.append(content);
  return out;
}

std::string Seq(std::string_view content) {
  return Tlv(0x30, content);
}
// Explicit context tag, as in a0 for field 0. The tag fits one byte only for n up to 30; this
// holds for App as well.
std::string Ctx(int n, std::string_view content) {
  return Tlv(static_cast<uint8_t>(0xa0 | n), content);
}
std::string App(int n, std::string_view content) {
  return Tlv(static_cast<uint8_t>(0x60 | n), content);
}
std::string OctetString(std::string_view b) {
  return Tlv(0x04, b);
}
std::string GeneralString(std::string_view s) {
  return Tlv(0x1b, s);
}

std::string Integer(int64_t v) {
  // Minimal two's complement, big-endian.
  std::string b;
  for (int i = 7; i >= 0; --i) b.push_back(static_cast<char>((static_cast<uint64_t>(v) >> (8 * i)) & 0xff));
  // Drops leading bytes that only repeat the sign, but keeps at least one. 5 becomes 05, 128 stays
  // 00 80 so that it does not read as negative, and -138 becomes ff 76.
  size_t start = 0;
  while (start + 1 < b.size()) {
    const uint8_t cur = static_cast<uint8_t>(b[start]), next = static_cast<uint8_t>(b[start + 1]);
    if ((cur == 0x00 && !(next & 0x80)) || (cur == 0xff && (next & 0x80))) {
      ++start;
    } else {
      break;
    }
  }
  return Tlv(0x02, std::string_view(b).substr(start));
}

// GeneralizedTime in UTC with whole seconds: 0 gives "19700101000000Z". Fractions travel in a
// separate field of the authenticator.
std::string KerberosTime(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d%H%M%SZ", &tm);
  return Tlv(0x18, buf);
}

std::string EncodePrincipalName(const PrincipalName& n) {
  std::string parts;
  for (const auto& c : n.components) parts += GeneralString(c);
  return Seq(Ctx(0, Integer(n.type)) + Ctx(1, Seq(parts)));
}

std::string LibraryText(krb5_context ctx, krb5_error_code code) {
  const char* m = krb5_get_error_message(ctx, code);
  std::string s = m ? m : "unknown error";
  krb5_free_error_message(ctx, m);
  return s;
}

}  // namespace

// A null nonce leaves the checksum out altogether. On failure *out is not touched.
xerrors::Error BuildAPReq(krb5_context ctx, std::string_view ticket_der, const krb5_keyblock& session_key,
                          const PrincipalName& cname, std::string_view crealm, const std::string* nonce,
                          clock::TimePoint now, std::string* out) {
  // The authenticator.
  uint32_t seq = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&seq), sizeof seq) != 1) {
    return xerrors::Wrap(xerrors::New("random source failed"), "new authenticator");
  }
  // Keeps the number between 0 and 1,073,741,823, so it fits a signed 32-bit integer too.
  seq &= (1u << 30) - 1;
  // Both time fields come from this one count, so they describe the same instant: 1700000000123456
  // splits into second 1700000000 and microsecond 123456.
  const auto usec = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  std::string body = Ctx(0, Integer(5)) + Ctx(1, GeneralString(crealm)) + Ctx(2, EncodePrincipalName(cname));
  // Fields must follow in tag order, so the checksum goes between the client name (2) and the
  // microseconds (4). Tag 6, the subkey, is skipped.
  if (nonce) body += Ctx(3, Seq(Ctx(0, Integer(kNonceChecksumType)) + Ctx(1, OctetString(*nonce))));
  body += Ctx(4, Integer(usec % 1000000)) + Ctx(5, KerberosTime(static_cast<std::time_t>(usec / 1000000))) +
          Ctx(7, Integer(seq));
  const std::string authenticator = App(2, Seq(body));

  // Encrypted with the session key; the kvno is the ticket's.
  krb5_data ticket_data{};
  ticket_data.data = const_cast<char*>(ticket_der.data());
  ticket_data.length = static_cast<unsigned>(ticket_der.size());
  krb5_ticket* ticket = nullptr;
  // The ticket is decoded only to learn its kvno; the message carries the caller's bytes as they
  // came.
  if (krb5_error_code code = krb5_decode_ticket(&ticket_data, &ticket)) {
    return xerrors::Wrap(xerrors::New(LibraryText(ctx, code)), "new AP-REQ");
  }
  const krb5_kvno kvno = ticket->enc_part.kvno;
  krb5_free_ticket(ctx, ticket);
  size_t cipher_len = 0;
  // The ciphertext is longer than the plaintext by an amount that depends on the enctype, so the
  // library is asked before the buffer is made.
  if (krb5_error_code code = krb5_c_encrypt_length(ctx, session_key.enctype, authenticator.size(), &cipher_len)) {
    return xerrors::Wrap(xerrors::New(LibraryText(ctx, code)), "new AP-REQ");
  }
  std::string cipher(cipher_len, '\0');
  krb5_data plain{};
  plain.data = const_cast<char*>(authenticator.data());
  plain.length = static_cast<unsigned>(authenticator.size());
  krb5_enc_data enc{};
  enc.enctype = session_key.enctype;
  enc.ciphertext.data = cipher.data();
  enc.ciphertext.length = static_cast<unsigned>(cipher.size());
  if (krb5_error_code code = krb5_c_encrypt(ctx, &session_key, kAuthenticatorUsage, nullptr, &plain, &enc)) {
    return xerrors::Wrap(xerrors::New(LibraryText(ctx, code)), "new AP-REQ");
  }
  // Cut to the length the library reports, so that no unused bytes enter the octet string.
  cipher.resize(enc.ciphertext.length);
  const std::string enc_part =
      Seq(Ctx(0, Integer(session_key.enctype)) + Ctx(1, Integer(kvno)) + Ctx(2, OctetString(cipher)));

  // ap-options: a 32-bit string, no bit set (no mutual authentication).
  static constexpr char kNoOptions[] = {0x00, 0x00, 0x00, 0x00, 0x00};
  // The first of the five bytes counts the unused bits, the other four are the flags. The explicit
  // size is needed because the content is all zero bytes.
  const std::string ap_options = Tlv(0x03, std::string_view(kNoOptions, sizeof kNoOptions));
  *out = App(
      14, Seq(Ctx(0, Integer(5)) + Ctx(1, Integer(14)) + Ctx(2, ap_options) + Ctx(3, ticket_der) + Ctx(4, enc_part)));
  return {};
}

}  // namespace kelto::krb5apreq
