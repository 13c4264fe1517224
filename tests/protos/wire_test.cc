// Wire bytes of the agent protocols, written down by hand from the field
// numbers: every case encodes a message and compares with the expected bytes,
// then decodes the bytes and compares with the message.
#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "protos/agent/v1/agentapi/api.pb.h"
#include "protos/agent/v1/brokerapi/api.pb.h"
#include "protos/agent/v1/sessionapi/api.pb.h"
#include "protos/google/rpc/error_details.pb.h"
#include "protos/google/rpc/status.pb.h"
#include "protos/grpc/health/v1/health.pb.h"
#include "protos/private/common/api/resource/v1/api.pb.h"

namespace {

namespace session = ::com::kelto::agent::v1::session;
namespace agent = ::com::kelto::agent::v1::agent;
namespace broker = ::spiffe::broker;
namespace resource = ::com::kelto::private_::common::api::resource::v1;
using google::protobuf::Message;

// "0a 01 61" -> bytes; a quoted run 'abc' stands for its ASCII bytes.
std::string Bytes(const std::string& spec) {
  // Reads one token per turn: a space, a quoted run or a pair of hex digits. For example, 0a 03
  // '1.0' gives the five bytes 0a 03 31 2e 30. Length bytes are not computed, so they must be
  // counted by hand when a quoted run changes.
  std::string out;
  for (size_t i = 0; i < spec.size();) {
    char c = spec[i];
    if (c == ' ') {
      ++i;
    } else if (c == '\'') {
      // Spaces inside the quotes are kept as data. A run needs its closing quote, because reading
      // resumes just past it.
      size_t end = spec.find('\'', i + 1);
      out += spec.substr(i + 1, end - i - 1);
      i = end + 1;
    } else {
      // Hex bytes need two digits, since i moves by two: a 5 is written 05. A token that does not
      // start as a hex number makes stoi throw, which fails the test.
      out += static_cast<char>(std::stoi(spec.substr(i, 2), nullptr, 16));
      i += 2;
    }
  }
  return out;
}

// Turns bytes into spaced hex so that a mismatch prints readably in the notation the cases are
// written in.
std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  // The loop variable is unsigned so that bytes from 80 up give indexes 0 to 15. The byte ac
  // splits into 10 and 12, printed as ac; a negative char would index outside the table.
  for (unsigned char b : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::string Serialize(const Message& m) {
  std::string out;
  // The streams hold a pointer to out and write into it, so out is declared first and outlives
  // them.
  google::protobuf::io::StringOutputStream stream(&out);
  google::protobuf::io::CodedOutputStream coded(&stream);
  coded.SetSerializationDeterministic(true);  // map entries sorted by key
  m.SerializeToCodedStream(&coded);
  // The coded stream takes buffer space ahead of what it has written. Trim hands the unused rest
  // back, so out has its exact length before it is returned; the destructors would run too late
  // for that.
  coded.Trim();
  return out;
}

// Builds a message from text format and returns it as the base type, so that one list can mix
// message types. A doubled backslash in the C++ literal reaches the parser as an octal escape:
// '\\377' becomes the single byte ff. Text that does not parse is reported and the test goes on.
template <class M>
std::shared_ptr<Message> Text(const std::string& text) {
  auto m = std::make_shared<M>();
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, m.get())) << text;
  return m;
}

// The message is held by shared_ptr because a braced list of cases is copied into the vector,
// which a unique_ptr would not allow.
struct WireCase {
  // Shown through SCOPED_TRACE, so it should identify the case within its test.
  std::string name;
  std::shared_ptr<Message> message;
  std::string bytes;  // Bytes() notation
};

// Both directions start from the handwritten bytes. Decoding the serializer's own output instead
// would let a wrong field number pass, as it would be wrong in the same way twice.
void CheckCases(const std::vector<WireCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string want = Bytes(c.bytes);
    EXPECT_EQ(Hex(Serialize(*c.message)), Hex(want));
    // New() creates an empty message of the same concrete type, which the base pointer alone does
    // not reveal.
    std::unique_ptr<Message> decoded(c.message->New());
    // A failed assertion returns from this function only, so the remaining cases of the list are
    // skipped while the calling test continues.
    ASSERT_TRUE(decoded->ParseFromString(want));
    // Equals separates an unset field with presence from one set to its default, and it compares
    // unknown fields too. Bytes under a number the schema does not know would therefore fail here.
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*decoded, *c.message)) << decoded->DebugString();
  }
}

// A tag byte is the field number times 8 plus the wire type, with 2 for length-delimited data and
// 0 for varints. So 0a is field 1, 12 is field 2 and 4a is field 9, followed by a length. In the
// case with an attestation challenge, the length 0d counts 3 bytes for the type, 2 for the header
// of data and 8 for its content.
TEST(SessionWire, Messages) {
  CheckCases({
      // Empty oneof members are written as their tag with length 0.
      {"request with empty login", Text<session::NewSessionRequest>("login {}"), "0a 00"},
      {"request with empty authorization", Text<session::NewSessionRequest>("authorization {}"), "12 00"},
      {"response with empty challenge", Text<session::NewSessionResponse>("challenge {}"), "0a 00"},
      {"response with empty session", Text<session::NewSessionResponse>("session {}"), "12 00"},
      {"challenge without provider", Text<session::SessionChallenge>("server_nonce: '\\001\\002'"), "12 02 01 02"},
      {"local challenge", Text<session::SessionChallenge>("local_challenge {}"), "1a 00"},
      {"aws challenge", Text<session::SessionChallenge>("aws_challenge {}"), "22 00"},
      {"challenge with attestation challenge",
       Text<session::SessionChallenge>(
           "server_nonce: '\\001\\002' aws_challenge {} "
           "agent_attestation_challenges { type: 't' data { version: '1.0' data: '\\011' } }"),
       "12 02 01 02 22 00 2a 0d 0a 01 74 12 08 0a 03 '1.0' 12 01 09"},
      // Explicit presence: absent and empty are different on the wire.
      {"login without attestation data", Text<session::Login>(""), ""},
      {"login with empty attestation data", Text<session::Login>("attestation_login_data {}"), "4a 00"},
      {"projected token login",
       Text<session::Login>("cluster_version_id: 'c' agent_id: 'a' k8s_attestation_proof { "
                            "service_account_token: 't' }"),
       "12 01 63 1a 01 61 3a 03 0a 01 74"},
      {"login with metadata",
       Text<session::Login>("hostname: 'h' machine_id_hash: 'm' agent_version: 'v' "
                            "agent_metadata { start_time { seconds: 1 } containerized: true os: 'l' }"),
       "22 01 68 2a 01 6d 32 01 76 42 09 0a 02 08 01 12 01 6c 20 01"},
      {"empty cluster name is still set", Text<session::AttestationLoginData>("cluster_name: ''"), "1a 00"},
      {"cluster id", Text<session::AttestationLoginData>("cluster_id: 'c'"), "0a 01 63"},
      // cluster_name (3) is declared before proofs (2); the wire goes by number.
      {"attestation data with proof",
       Text<session::AttestationLoginData>(
           "cluster_name: '' proofs { type: 'x' data { version: '1.0' proof: '\\377' } }"),
       "12 0d 0a 01 78 12 08 0a 03 '1.0' 12 01 ff 1a 00"},
      {"key proof authorization",
       Text<session::Authorization>("provider_identity_data: '\\001' cluster_version_key_proof { signature: '\\252' "
                                    "agent_nonce: '\\273' } attestation_challenge_responses { type: 't' }"),
       "0a 01 01 1a 06 0a 01 aa 12 01 bb 2a 03 0a 01 74"},
      {"projected token authorization",
       Text<session::Authorization>("k8s_attestation_proof { service_account_token: 't' }"), "22 03 0a 01 74"},
      {"session info",
       Text<session::SessionInfo>("token: 'k' expires_at { seconds: 1 nanos: 2 } trust_domain_name: 'td' "
                                  "trust_domain_deployment_name: 'd' version: 'v'"),
       "0a 01 6b 12 04 08 01 10 02 1a 02 74 64 22 01 64 2a 01 76"},
      {"challenge response", Text<session::ChallengeResponse>("type: 't' data { version: '1.0' data: 'd' }"),
       "0a 01 74 12 08 0a 03 '1.0' 12 01 64"},
  });
}

// Checks the generated accessors directly, where CheckCases only compares whole messages.
// ParseFromString clears the message first, so one object can serve several inputs.
TEST(SessionWire, PresenceSurvivesDecoding) {
  session::SessionChallenge challenge;
  ASSERT_TRUE(challenge.ParseFromString(Bytes("12 02 01 02")));
  // A nonce alone leaves the oneof unset, and the receiver has to expect that state.
  EXPECT_EQ(challenge.provider_challenge_case(), session::SessionChallenge::PROVIDER_CHALLENGE_NOT_SET);
  ASSERT_TRUE(challenge.ParseFromString(Bytes("22 00")));
  EXPECT_TRUE(challenge.has_aws_challenge());
  EXPECT_FALSE(challenge.has_local_challenge());

  session::Login login;
  // Zero bytes are a valid encoding of a message with nothing set, so parsing succeeds and only
  // the has_ method shows that the data is absent.
  ASSERT_TRUE(login.ParseFromString(""));
  EXPECT_FALSE(login.has_attestation_login_data());
  ASSERT_TRUE(login.ParseFromString(Bytes("4a 00")));
  EXPECT_TRUE(login.has_attestation_login_data());

  session::AttestationLoginData data;
  ASSERT_TRUE(data.ParseFromString(Bytes("1a 00")));
  // The string is empty, yet its presence on the wire selects cluster_name. Code that tests the
  // value instead of the case would miss it.
  EXPECT_EQ(data.cluster_case(), session::AttestationLoginData::kClusterName);
  EXPECT_EQ(data.cluster_name(), "");
}

// A peer that still sends a reserved number must not break parsing, and its data must not land in
// a known field.
TEST(SessionWire, ReservedNumbersAreUnknownFields) {
  struct Case {
    std::string name;
    std::shared_ptr<Message> message;
    std::string bytes;
  };
  // The inputs share a layout that the check below relies on: first the reserved field in exactly
  // three bytes, such as 0a 01 78 for number 1 with the value x, then one known field.
  const std::vector<Case> cases = {
      {"login 1", std::make_shared<session::Login>(), "0a 01 78 1a 01 61"},
      {"authorization 2", std::make_shared<session::Authorization>(), "12 01 78 0a 01 01"},
      {"session challenge 1", std::make_shared<session::SessionChallenge>(), "0a 01 78 22 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.message->ParseFromString(Bytes(c.bytes)));
    // Exactly one unknown field shows that the reserved number was kept aside, and that the known
    // field after it was recognized.
    EXPECT_EQ(c.message->GetReflection()->GetUnknownFields(*c.message).field_count(), 1);
    // Known fields first (by number), then the unknown field as read.
    const std::string known = Bytes(c.bytes).substr(3);
    // Cutting at byte 3 separates the two fields. For login, 0a 01 78 1a 01 61 is read and 1a 01
    // 61 0a 01 78 is written, so a relayed message keeps the data but not its position.
    EXPECT_EQ(Hex(Serialize(*c.message)), Hex(known + Bytes(c.bytes).substr(0, 3)));
  }
}

// Similar messages here do not share their numbering. A region is field 3 in the X.509 mint
// response but 2 in the JWT and WIT ones, and the tainted flag is 2, 4 and 3 in X.509, JWT and WIT
// authorities. Copying the bytes of one case to another therefore goes wrong easily.
TEST(CredentialWire, Messages) {
  // In the bundle case the refresh hint 300 is written as ac 02: the low seven bits, 2c, come
  // first with the continuation bit added, then 300 / 128 = 2. The length of a map entry covers
  // key and value together, so td with one hash byte takes 4 + 3 = 7.
  CheckCases({
      // Declared 1, 2, 4, 5, 3; written by number.
      {"attribute",
       Text<agent::Attribute>("deprecated_origin: 'a' deprecated_key: 'b' origin: 'c' name: 'd' name: 'e' "
                              "value: 'f'"),
       "0a 01 61 12 01 62 1a 01 66 22 01 63 2a 01 64 2a 01 65"},
      // The attribute lists are 3 and 4 in the X.509 and JWT requests ...
      {"x509 mint request",
       Text<agent::MintX509SVIDRequest>("pkix { data: '\\001' } workload_attributes { value: 'v' } "
                                        "redacted_workload_attributes { name: 'n' } private_key { data: '\\002' }"),
       "0a 03 0a 01 01 1a 03 1a 01 76 22 03 0a 01 6e 2a 03 0a 01 02"},
      {"jwt mint request",
       Text<agent::MintJWTSVIDRequest>("audience: 'a' audience: 'b' workload_attributes { value: 'v' } "
                                       "redacted_workload_attributes { name: 'n' }"),
       "0a 01 61 0a 01 62 1a 03 1a 01 76 22 03 0a 01 6e"},
      // ... and 2 and 3 in the WIT request.
      {"wit mint request",
       Text<agent::MintWITSVIDRequest>("confirmation_jwk: '{}' workload_attributes { value: 'v' } "
                                       "redacted_workload_attributes { name: 'n' }"),
       "0a 02 7b 7d 12 03 1a 01 76 1a 03 0a 01 6e"},
      {"x509 mint response",
       Text<agent::MintX509SVIDResponse>(
           "svid { cert_chain: '\\001' cert_chain: '\\002' spiffe_id: 's' expires_at: 1 } "
           "private_key { data: '\\003' } region: 'r' key_set_id: 'k'"),
       "0a 0b 0a 01 01 0a 01 02 12 01 73 18 01 12 03 0a 01 03 1a 01 72 22 01 6b"},
      {"jwt mint response",
       Text<agent::MintJWTSVIDResponse>("svid { token: 't' spiffe_id: 's' expires_at: 2 issued_at: 1 } region: 'r'"),
       "0a 0a 0a 01 74 12 01 73 18 02 20 01 12 01 72"},
      {"wit mint response",
       Text<agent::MintWITSVIDResponse>("svid { token: 't' spiffe_id: 's' expires_at: 1 } region: 'r' key_set_id: 'k'"),
       "0a 08 0a 01 74 12 01 73 18 01 12 01 72 1a 01 6b"},
      // Map entries: key as field 1, value as field 2, both written.
      {"bundle hashes", Text<agent::SyncTrustBundlesRequest>("bundle_hashes { key: 'td' value: '\\001' }"),
       "0a 07 0a 02 74 64 12 01 01"},
      {"bundle hash with empty value", Text<agent::SyncTrustBundlesRequest>("bundle_hashes { key: 'td' value: '' }"),
       "0a 06 0a 02 74 64 12 00"},
      {"two bundle hashes sorted",
       Text<agent::SyncTrustBundlesRequest>(
           "bundle_hashes { key: 'b' value: '\\002' } bundle_hashes { key: 'a' value: '\\001' }"),
       "0a 06 0a 01 61 12 01 01 0a 06 0a 01 62 12 01 02"},
      // Zero refresh hint and sequence number are not written.
      {"bundle with defaults", Text<agent::Bundle>("trust_domain_name: 't'"), "0a 01 74"},
      {"bundle",
       Text<agent::Bundle>("trust_domain_name: 't' x509_authorities { certificate: '\\005' tainted: true } "
                           "jwt_authorities { public_key: '\\001' key_id: 'i' tainted: true } "
                           "refresh_hint: 300 sequence_number: 1 tainted_key_set_ids: 'k' "
                           "wit_authorities { key_id: 'w' tainted: true }"),
       "0a 01 74 12 05 0a 01 05 10 01 1a 08 0a 01 01 12 01 69 20 01 20 ac 02 28 01 32 01 6b "
       "3a 05 12 01 77 18 01"},
      {"sync response",
       Text<agent::SyncTrustBundlesResponse>("added_or_updated { bundle { trust_domain_name: 't' } hash: '\\011' } "
                                             "removed: 'r' more_init: true"),
       "0a 08 0a 03 0a 01 74 12 01 09 12 01 72 18 01"},
  });
}

TEST(CredentialWire, AttributeNumbersDifferBetweenRequests) {
  // A WIT request read as a JWT request loses its attributes: the attribute
  // list lands in the reserved number, the redacted names in the attributes.
  agent::MintJWTSVIDRequest jwt;
  // Parsing succeeds because the wire types fit. Field 1, the key {}, is taken as an audience;
  // field 2 is unknown to the JWT request; and field 3 is read as a workload attribute.
  ASSERT_TRUE(jwt.ParseFromString(Bytes("0a 02 7b 7d 12 03 1a 01 76 1a 03 0a 01 6e")));
  // Asserted because element 0 is read next.
  ASSERT_EQ(jwt.workload_attributes_size(), 1);
  EXPECT_EQ(jwt.workload_attributes(0).value(), "");
  // The redacted attribute holds its name in field 1, which is deprecated_origin in a full
  // attribute, so n turns up there without any error.
  EXPECT_EQ(jwt.workload_attributes(0).deprecated_origin(), "n");
  EXPECT_EQ(jwt.redacted_workload_attributes_size(), 0);
}

// The pid reference is written in the expanded form of Any, which the text parser can resolve only
// for a message type linked into the test. Its type URL has 54 characters, hex 36, and the whole
// Any takes 2 + 54 + 4 = 60 bytes, hex 3c. Renaming the type or its package changes both lengths.
TEST(BrokerWire, Messages) {
  // The bundle maps sit at different numbers: field 2 in the X.509 response and field 1 in the JWT
  // one. An entry with a ten-character key takes 12 bytes for the key plus the value, giving 0f
  // for a one-byte value and 10 for a two-byte one.
  CheckCases({
      {"pid reference",
       Text<broker::WorkloadReference>(
           "reference { [type.googleapis.com/spiffe.broker.WorkloadPIDReference] { pid: 42 } }"),
       "0a 3c 0a 36 'type.googleapis.com/spiffe.broker.WorkloadPIDReference' 12 02 08 2a"},
      {"kubernetes reference",
       Text<broker::KubernetesObjectReference>(
           "type { plural: 'pods' group: 'core' } key { namespace: 'ns' name: 'p' } uid: 'u'"),
       "0a 0c 0a 04 'pods' 12 04 'core' 12 07 0a 02 'ns' 12 01 'p' 1a 01 'u'"},
      {"fetch jwt request", Text<broker::FetchJWTSVIDRequest>("audience: 'a' spiffe_id: 's'"), "12 01 61 1a 01 73"},
      {"x509 svid response",
       Text<broker::SubscribeToX509SVIDResponse>(
           "svids { spiffe_id: 's' x509_svid: '\\001' x509_svid_key: '\\002' bundle: '\\003' } "
           "federated_bundles { key: 'spiffe://b' value: '\\001' }"),
       "0a 0c 0a 01 73 12 01 01 1a 01 02 22 01 03 1a 0f 0a 0a 'spiffe://b' 12 01 01"},
      {"x509 bundles response",
       Text<broker::SubscribeToX509BundlesResponse>("bundles { key: 'spiffe://a' value: '\\001' }"),
       "12 0f 0a 0a 'spiffe://a' 12 01 01"},
      {"jwt bundles response", Text<broker::SubscribeToJWTBundlesResponse>("bundles { key: 'spiffe://a' value: '{}' }"),
       "0a 10 0a 0a 'spiffe://a' 12 02 '{}'"},
      {"jwt svid response", Text<broker::FetchJWTSVIDResponse>("svids { spiffe_id: 's' svid: 't' }"),
       "0a 06 0a 01 73 12 01 74"},
  });
}

// The sizes 1, 300 and 0 pack into the four bytes 01, ac 02 and 00; a zero inside a repeated field
// is kept, because dropping it would shift the entries after it. A negative size is extended to 64
// bits and takes ten bytes, hence the length 0a.
TEST(ResourceWire, Messages) {
  CheckCases({
      {"sink request",
       Text<resource::SinkRequest>("supported_kinds: 'agent' "
                                   "supported_kinds: 'workloadconfig'"),
       "0a 05 'agent' 0a 0e 'workloadconfig'"},
      {"sink request with known keys", Text<resource::SinkRequest>("known_chunk_keys: 'k' more: true"),
       "12 01 6b 18 01"},
      // Sizes are packed: one tag, one length, the varints.
      {"packed sizes", Text<resource::SourceResponse>("new_chunk_keys: 'k' new_chunk_sizes: [1, 300, 0] more: true"),
       "12 01 6b 1a 04 01 ac 02 00 28 01"},
      {"negative size", Text<resource::SourceResponse>("new_chunk_sizes: -1"), "1a 0a ff ff ff ff ff ff ff ff ff 01"},
      {"resources",
       Text<resource::SourceResponse>("resources { kind: 'agent' version: '1' chunk_keys: 'a' chunk_keys: 'b' } "
                                      "compressed_new_chunk_data: '\\170'"),
       "0a 10 0a 05 'agent' 12 01 31 1a 01 61 1a 01 62 22 01 78"},
  });
}

// Parsers have to accept a repeated number in either form, whichever one the schema selects for
// writing. This stands outside CheckCases because encoding the result again gives the packed 1a 03
// 01 ac 02, not the bytes that were read.
TEST(ResourceWire, UnpackedSizesAreAccepted) {
  resource::SourceResponse response;
  // Tag 18 is field 3 as a plain varint, repeated for both elements, where the packed form has the
  // single tag 1a.
  ASSERT_TRUE(response.ParseFromString(Bytes("18 01 18 ac 02")));
  // The size is asserted first so that the two indexed reads below stay in range.
  ASSERT_EQ(response.new_chunk_sizes_size(), 2);
  EXPECT_EQ(response.new_chunk_sizes(0), 1);
  EXPECT_EQ(response.new_chunk_sizes(1), 300);
}

// Pins the numbers of the shared health and status messages that peers outside this program also
// rely on. An enum travels as its number, so SERVING is 08 01.
TEST(StandardWire, Messages) {
  // The status detail sets type_url as an ordinary field instead of using the expanded form of
  // Any, so the type t need not exist. Its empty value is not written, which leaves 1a 03 0a 01
  // 74.
  CheckCases({
      {"health request", Text<grpc::health::v1::HealthCheckRequest>("service: 's'"), "0a 01 73"},
      {"serving", Text<grpc::health::v1::HealthCheckResponse>("status: SERVING"), "08 01"},
      {"not serving", Text<grpc::health::v1::HealthCheckResponse>("status: NOT_SERVING"), "08 02"},
      {"service unknown", Text<grpc::health::v1::HealthCheckResponse>("status: SERVICE_UNKNOWN"), "08 03"},
      {"status", Text<google::rpc::Status>("code: 9 message: 'm' details { type_url: 't' }"),
       "08 09 12 01 6d 1a 03 0a 01 74"},
      {"precondition failure",
       Text<google::rpc::PreconditionFailure>("violations { type: 'T' subject: 'S' description: 'D' }"),
       "0a 09 0a 01 54 12 01 53 1a 01 44"},
      {"error info", Text<google::rpc::ErrorInfo>("reason: 'r' domain: 'd' metadata { key: 'k' value: 'v' }"),
       "0a 01 72 12 01 64 1a 06 0a 01 6b 12 01 76"},
  });
}

}  // namespace
