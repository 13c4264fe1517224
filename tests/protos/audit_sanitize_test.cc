// The audit sanitizers of the management session messages: which types
// have them, what each clears, and that the input is never changed.
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "protos/api/v1/sessionapi/api.pb.h"
#include "protos/audit/sanitize.h"
#include "protos/audit/v1/options/options.pb.h"
#include "testdata/audit_cycle.pb.h"

namespace {

namespace session = com::kelto::api::v1::session;
using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;
using google::protobuf::util::MessageDifferencer;
using kelto::audit::Sanitize;
using kelto::audit::SanitizeProto;

// True when a call to Sanitize with a const M* compiles. A type without an overload makes the
// concept false instead of breaking the build, which is what lets the assertions below check that
// a sanitizer is absent.
template <class M>
concept HasSanitize = requires(const M* m) { Sanitize(m); };
// The same probe for SanitizeProto, kept apart because the two functions could come to accept
// different types.
template <class M>
concept HasSanitizeProto = requires(const M* m) { SanitizeProto(m); };

// The types without an exempt field have no sanitizer at all.
static_assert(HasSanitize<session::LoginRequest> && HasSanitizeProto<session::LoginRequest>);
static_assert(HasSanitize<session::FinishLoginResponse_Completed>);
static_assert(HasSanitize<session::ServiceAccountKeyAuthorization>);
// Both entry points must refuse the type: a SanitizeProto that accepted it would let a caller
// believe something had been cleared.
static_assert(!HasSanitize<session::StartLoginRequest> && !HasSanitizeProto<session::StartLoginRequest>);
static_assert(!HasSanitize<session::ChooseOrgRequest>);
static_assert(!HasSanitize<session::ChooseOrgResponse>);
static_assert(!HasSanitize<session::AuthenticateServiceAccountResponse>);
static_assert(!HasSanitize<session::SessionChallenge>);
static_assert(!HasSanitize<session::SessionInfo>);
static_assert(!HasSanitize<session::WhoamiResponse>);
static_assert(!HasSanitize<session::ListOrgsResponse>);
// Sanitize needs the concrete message type at compile time; a pointer to the Message base must not
// select an overload.
static_assert(!HasSanitize<google::protobuf::Message>);

// Reads the annotation straight from the field's descriptor, so the tests get their expectation
// from the definitions and not from the sanitizers they check. It answers for the field alone: a
// message field whose own members are exempt gives false.
bool Exempt(const FieldDescriptor* f) {
  return f->options().GetExtension(com::kelto::audit::v1::options::audit_exempt);
}

// The trait table equals the rule applied to the registered annotations: a
// type is sanitizable when it has an exempt field, or a singular message
// field or oneof member of a sanitizable type.
TEST(AuditSanitize, TraitTableFollowsTheAnnotations) {
  std::vector<const Descriptor*> all;
  // Imports of these files are not followed. A type defined in a file outside this list never
  // enters the set below, and a member of such a type does not make its holder sanitizable here.
  std::vector<std::string> files = {"api/v1/statisticsapi/api.proto", "api/v1/sessionapi/api.proto",
                                    "api/v1/clusterapi/api.proto", "private/events/api/v1/statusapi/api.proto",
                                    "private/signer/api/v1/clusterapi/api.proto"};
  // A std::function and not a plain lambda, because it calls itself by name for the nested types.
  std::function<void(const Descriptor*)> collect = [&](const Descriptor* d) {
    all.push_back(d);
    for (int i = 0; i < d->nested_type_count(); ++i) collect(d->nested_type(i));
  };
  for (const std::string& name : files) {
    const auto* f = DescriptorPool::generated_pool()->FindFileByName(name);
    // Fatal, since the loop on the next line dereferences the descriptor. The lookup finds only
    // files whose generated code is linked into the test.
    ASSERT_NE(f, nullptr) << name;
    for (int i = 0; i < f->message_type_count(); ++i) collect(f->message_type(i));
  }
  std::set<std::string> sanitizable;
  // Repeats whole passes until one adds nothing, because a holder may be visited before its
  // member. LoginRequest, for example, qualifies only through finish: if FinishLoginRequest is not
  // in the set yet, this pass skips LoginRequest and the next one adds it. The set only grows and
  // is bounded by the number of types, so the loop ends, also for types that refer to each other.
  for (bool grew = true; grew;) {
    grew = false;
    for (const Descriptor* d : all) {
      // Needed for the loop to end, not just for speed: without it a type already in the set would
      // set grew again on every pass.
      if (sanitizable.count(d->full_name())) continue;
      for (int i = 0; i < d->field_count(); ++i) {
        const FieldDescriptor* f = d->field(i);
        // Lists and maps do not count, as both are repeated fields in the descriptor. Oneof
        // members are singular and do count. This rule only decides which types get a sanitizer;
        // clearing itself does go into lists and maps, as DescendsIntoListsAndMaps checks.
        const bool viaMember = f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE && !f->is_repeated() &&
                               sanitizable.count(f->message_type()->full_name());
        if (Exempt(f) || viaMember) {
          sanitizable.insert(d->full_name());
          grew = true;
          break;
        }
      }
    }
  }
  const std::vector<std::string> table = kelto::audit::SanitizableTypeNames();
  EXPECT_EQ(sanitizable, std::set<std::string>(table.begin(), table.end()));
  // The comparison above turns the table into a set and would hide a name listed twice; the size
  // shows it. The number has to be changed by hand when a type gains or loses its sanitizer.
  EXPECT_EQ(table.size(), 11u);
}

TEST(AuditSanitize, NullGivesNull) {
  // The casts choose the overload, since a bare nullptr carries no message type.
  EXPECT_EQ(Sanitize(static_cast<const session::LoginRequest*>(nullptr)), nullptr);
  EXPECT_EQ(SanitizeProto(static_cast<const session::ExchangeTokenRequest*>(nullptr)), nullptr);
}

// One case of the sanitizer table: an input, and the copy expected.
struct Case {
  // Shown with each failure of the case, through SCOPED_TRACE.
  std::string name;
  std::function<std::unique_ptr<Message>()> input;
  // Takes the Message base so that cases of different types fit in one vector. The argument must
  // be of the type the case was made for, because Make casts it back without a check.
  std::function<std::unique_ptr<Message>(const Message&)> sanitize;
  std::function<std::unique_ptr<Message>()> want;
};

// Builds a case for M and hides M behind the Message base. M has to be named by the caller: the
// fillers are generic lambdas, which get their parameter type only on conversion to
// std::function<void(M&)>. The static_cast inside holds because the loop hands sanitize only what
// the same case's input made.
template <class M>
Case Make(std::string name, std::function<void(M&)> in, std::function<void(M&)> want) {
  return Case{std::move(name),
              [in] {
                auto m = std::make_unique<M>();
                in(*m);
                return m;
              },
              [](const Message& m) -> std::unique_ptr<Message> { return Sanitize(static_cast<const M*>(&m)); },
              [want] {
                auto m = std::make_unique<M>();
                want(*m);
                return m;
              }};
}

TEST(AuditSanitize, TableOfTheSessionTypes) {
  // Shared by the case of a finish request inside a LoginRequest and the case of one on its own.
  auto finishReq = [](session::FinishLoginRequest& r) {
    r.set_login_session_token("lst");
    r.set_login_session_secret("lss");
  };
  const std::vector<Case> cases = {
      Make<session::LoginRequest>(
          "login request holding start is unchanged",
          [](auto& m) {
            m.mutable_start()->set_org_name("org");
            m.mutable_start()->set_hint("h");
          },
          [](auto& m) {
            m.mutable_start()->set_org_name("org");
            m.mutable_start()->set_hint("h");
          }),
      Make<session::LoginRequest>(
          "login request holding choose_org is unchanged", [](auto& m) { m.mutable_choose_org()->set_org_name("o"); },
          [](auto& m) { m.mutable_choose_org()->set_org_name("o"); }),
      Make<session::LoginRequest>(
          "login request holding finish clears its token and secret", [&](auto& m) { finishReq(*m.mutable_finish()); },
          [](auto& m) { m.mutable_finish(); }),
      Make<session::LoginResponse>(
          "login response holding choose_org is unchanged", [](auto& m) { m.mutable_choose_org()->add_orgs("a"); },
          [](auto& m) { m.mutable_choose_org()->add_orgs("a"); }),
      Make<session::LoginResponse>(
          "login response holding start clears the secret only",
          [](auto& m) {
            // All four fields are set, so the case shows that the annotation works field by field:
            // login_session_token stays here, while the field of the same name in
            // FinishLoginRequest is cleared.
            auto* s = m.mutable_start();
            s->set_login_url("https://login");
            s->set_pairing_code("PAIR");
            s->set_login_session_token("lst");
            s->set_login_session_secret("lss");
          },
          [](auto& m) {
            auto* s = m.mutable_start();
            s->set_login_url("https://login");
            s->set_pairing_code("PAIR");
            s->set_login_session_token("lst");
          }),
      Make<session::LoginResponse>(
          "login response holding finish clears both tokens",
          [](auto& m) {
            // Sets a token on two levels, so that clearing only the outer message would leave "ct"
            // behind and fail the case.
            m.mutable_finish()->set_token("t");
            m.mutable_finish()->mutable_completed()->set_token("ct");
          },
          [](auto& m) { m.mutable_finish()->mutable_completed(); }),
      Make<session::FinishLoginResponse>(
          "pending keeps its state and loses the token",
          [](auto& m) {
            m.set_token("t");
            m.mutable_pending();
          },
          [](auto& m) { m.mutable_pending(); }),
      Make<session::FinishLoginResponse>(
          "completed loses both tokens",
          [](auto& m) {
            m.set_token("t");
            m.mutable_completed()->set_token("ct");
          },
          [](auto& m) { m.mutable_completed(); }),
      Make<session::FinishLoginResponse_Completed>(
          "completed alone", [](auto& m) { m.set_token("ct"); }, [](auto&) {}),
      Make<session::StartLoginResponse>(
          "start response", [](auto& m) { m.set_login_session_secret("s"); }, [](auto&) {}),
      Make<session::FinishLoginRequest>("finish request", finishReq, [](auto&) {}),
      Make<session::AuthenticateServiceAccountRequest>(
          "login member is kept", [](auto& m) { m.mutable_login()->set_key_id("k"); },
          [](auto& m) { m.mutable_login()->set_key_id("k"); }),
      Make<session::AuthenticateServiceAccountRequest>(
          "authorization member loses the proof's signature and nonce",
          [](auto& m) {
            auto* p = m.mutable_authorization()->mutable_service_account_key_proof();
            p->set_signature(std::string("\x01\x02", 2));
            // The length is given because the first byte is zero: built from the bare literal, the
            // string would be empty and there would be no nonce to clear.
            p->set_nonce(std::string("\0\3", 2));
          },
          [](auto& m) { m.mutable_authorization()->mutable_service_account_key_proof(); }),
      Make<session::ServiceAccountKeyAuthorization>(
          "authorization without a proof stays without", [](auto&) {}, [](auto&) {}),
      Make<session::ServiceAccountKeyAuthorization>(
          "authorization with a proof", [](auto& m) { m.mutable_service_account_key_proof()->set_signature("sig"); },
          [](auto& m) { m.mutable_service_account_key_proof(); }),
      Make<session::ServiceAccountKeyProof>(
          "proof",
          [](auto& m) {
            m.set_signature("sig");
            m.set_nonce("n");
          },
          [](auto&) {}),
      Make<session::ExchangeTokenRequest>(
          "exchange request keeps the account",
          [](auto& m) {
            m.set_service_account_id("sa");
            m.set_token("tok");
          },
          [](auto& m) { m.set_service_account_id("sa"); }),
      Make<session::ExchangeTokenResponse>(
          "exchange response", [](auto& m) { m.set_session_token("st"); }, [](auto&) {}),
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::unique_ptr<Message> in = c.input();
    // Taken before the call and compared at the end of the loop, so a sanitizer that clears its
    // argument instead of a copy is caught.
    const std::string before = in->SerializeAsString();
    const std::unique_ptr<Message> out = c.sanitize(*in);
    // Fatal, because out is dereferenced below.
    ASSERT_NE(out, nullptr);
    const std::unique_ptr<Message> want = c.want();
    // Compares field by field and prints the copy on failure; the byte comparison after it is the
    // stricter of the two.
    EXPECT_TRUE(MessageDifferencer::Equals(*out, *want)) << out->ShortDebugString();
    // Set members stay set, even when emptied.
    EXPECT_EQ(out->SerializeAsString(), want->SerializeAsString());
    EXPECT_EQ(in->SerializeAsString(), before) << "the input changed";
  }
}

TEST(AuditSanitize, TheCopyIsIndependentAndKeepsUnknownFields) {
  session::ExchangeTokenRequest in;
  in.set_service_account_id("sa");
  in.set_token("tok");
  // Field 9 is unknown to the definition.
  in.GetReflection()->MutableUnknownFields(&in)->AddLengthDelimited(9, "kept");
  const std::unique_ptr<session::ExchangeTokenRequest> out = Sanitize(&in);
  // The copy must carry field 9 along: a sanitizer that rebuilt the message from its known fields
  // would give 0 here.
  EXPECT_EQ(out->GetReflection()->GetUnknownFields(*out).field_count(), 1);
  // Saved before the copy is changed on the next line, as the result of SanitizeProto is compared
  // with it at the end.
  const std::string sanitized = out->SerializeAsString();
  out->set_service_account_id("changed");
  EXPECT_EQ(in.service_account_id(), "sa");
  // The token was cleared in the copy only; the input still holds it.
  EXPECT_EQ(in.token(), "tok");

  const std::unique_ptr<Message> generic = SanitizeProto(&in);
  // SanitizeProto returns a Message pointer, but the object behind it must still be of the input's
  // type.
  EXPECT_EQ(generic->GetDescriptor(), session::ExchangeTokenRequest::descriptor());
  EXPECT_EQ(generic->SerializeAsString(), sanitized);
}

// Fills m with random values: each field set or not, repeated fields of 0 to
// 2 elements, strings often empty, nested messages a few levels deep.
void Fill(Message* m, std::mt19937_64& rng, int depth) {
  const Descriptor* d = m->GetDescriptor();
  const Reflection* r = m->GetReflection();
  // Valid UTF-8 for strings; bytes fields take any byte.
  auto text = [&](const FieldDescriptor* f) {
    // Four usable characters, the third a zero byte. The last, 0xff, is never valid in UTF-8, so
    // only bytes fields choose among all 4 and string fields stop at 3.
    static const char kChars[] = "ab\0\xff";
    const size_t choices = f->type() == FieldDescriptor::TYPE_BYTES ? 4 : 3;
    std::string s(rng() % 4, 'x');
    for (char& c : s) c = kChars[rng() % choices];
    return s;
  };
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    // Leaves out about a third of the fields. Where several members of one oneof are chosen, the
    // last one set wins, since setting a member clears the others.
    if (rng() % 3 == 0) continue;
    const int n = f->is_repeated() ? static_cast<int>(rng() % 3) : 1;
    for (int k = 0; k < n; ++k) {
      switch (f->cpp_type()) {
        case FieldDescriptor::CPPTYPE_STRING:
          f->is_repeated() ? r->AddString(m, f, text(f)) : r->SetString(m, f, text(f));
          break;
        case FieldDescriptor::CPPTYPE_BOOL:
          f->is_repeated() ? r->AddBool(m, f, rng() % 2) : r->SetBool(m, f, rng() % 2);
          break;
        case FieldDescriptor::CPPTYPE_MESSAGE:
          // The root is filled at depth 0 and the deepest message at depth 4, which bounds types
          // that contain themselves. The depth is tested before AddMessage or MutableMessage runs,
          // so at the limit the field stays unset and no empty message is made.
          if (depth < 4) Fill(f->is_repeated() ? r->AddMessage(m, f) : r->MutableMessage(m, f), rng, depth + 1);
          break;
        default:
          break;  // the session messages hold no other kinds
      }
    }
  }
}

// Appends the full name of each exempt field that is set in m or in a message below it; an empty
// result means nothing exempt is left. ListFields gives only fields that are set, and maps appear
// as repeated entry messages, so they need no case of their own.
void CollectSetExempt(const Message& m, std::vector<std::string>* out) {
  const Reflection* r = m.GetReflection();
  std::vector<const FieldDescriptor*> set;
  r->ListFields(m, &set);
  for (const FieldDescriptor* f : set) {
    if (Exempt(f)) out->push_back(f->full_name());
    if (f->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) continue;
    // Reflection has separate accessors for singular and repeated fields, and calling the wrong
    // one is a fatal error.
    if (f->is_repeated()) {
      for (int i = 0; i < r->FieldSize(m, f); ++i) CollectSetExempt(r->GetRepeatedMessage(m, f, i), out);
    } else {
      CollectSetExempt(r->GetMessage(m, f), out);
    }
  }
}

// Walks types and not values: collects the exempt fields of d and of all message types reachable
// from it, through repeated fields too. The seen set stops the recursion at a type already
// visited, without which a type that contains itself would never finish.
void ExemptFieldsOf(const Descriptor* d, std::set<const Descriptor*>* seen, std::vector<const FieldDescriptor*>* out) {
  if (!seen->insert(d).second) return;
  for (int i = 0; i < d->field_count(); ++i) {
    if (Exempt(d->field(i))) out->push_back(d->field(i));
    if (d->field(i)->message_type() != nullptr) ExemptFieldsOf(d->field(i)->message_type(), seen, out);
  }
}

// Checks M on 300 random messages from two sides: no exempt field is left set, and nothing else
// differs. The first alone would pass a sanitizer that returns an empty message, the second alone
// one that clears nothing. exemptInputs is increased for each input that held something to clear.
template <class M>
void CheckRandom(std::mt19937_64& rng, int* exemptInputs) {
  std::vector<const FieldDescriptor*> exemptFields;
  std::set<const Descriptor*> seen;
  ExemptFieldsOf(M::descriptor(), &seen, &exemptFields);
  for (int i = 0; i < 300; ++i) {
    M in;
    Fill(&in, rng, 0);
    const std::string before = in.SerializeAsString();
    std::vector<std::string> inExempt;
    CollectSetExempt(in, &inExempt);
    *exemptInputs += !inExempt.empty();

    const std::unique_ptr<M> out = Sanitize(&in);
    std::vector<std::string> left;
    CollectSetExempt(*out, &left);
    // left.front() is safe although left is normally empty: the streamed text is evaluated only
    // when the expectation fails, and then left has an element.
    EXPECT_TRUE(left.empty()) << M::descriptor()->full_name() << ": " << left.front() << " in "
                              << out->ShortDebugString();
    EXPECT_EQ(in.SerializeAsString(), before);
    // Nothing but the exempt fields differs.
    MessageDifferencer diff;
    // Ignored at any depth, as ExemptFieldsOf gathered them from nested types as well. A nested
    // message that was dropped instead of emptied is still reported.
    for (const FieldDescriptor* f : exemptFields) diff.IgnoreField(f);
    std::string report;
    diff.ReportDifferencesToString(&report);
    EXPECT_TRUE(diff.Compare(in, *out)) << report;
  }
}

TEST(AuditSanitize, RandomMessagesKeepNoExemptField) {
  // A fixed seed, so a failure repeats. One generator runs through all the types, so a change to
  // their order or number changes the inputs of those that follow.
  std::mt19937_64 rng(20261217);
  // Guards against a test that passes for want of input: at 300 messages a type, the final check
  // asks that on average more than 100 of them held an exempt field.
  int exemptInputs = 0;
#define KELTO_CHECK_RANDOM(T) CheckRandom<T>(rng, &exemptInputs);
  // Runs CheckRandom once for each type the list macro names, so a type added to that list is
  // tested without a change here.
  KELTO_AUDIT_SANITIZABLE_TYPES(KELTO_CHECK_RANDOM)
#undef KELTO_CHECK_RANDOM
  // The inputs did hold secrets to clear.
  EXPECT_GT(exemptInputs, 11 * 100);
}

// Repeated and map fields are descended into too: a holder type built here
// (no definition of ours has one) with a list and a map of key proofs.
TEST(AuditSanitize, DescendsIntoListsAndMaps) {
  google::protobuf::FileDescriptorProto file;
  file.set_name("audit_sanitize_test/holder.proto");
  file.set_package("kelto.test");
  file.set_syntax("proto3");
  // Needed for the type name of the proofs field below to resolve when the file is built.
  file.add_dependency("api/v1/sessionapi/api.proto");
  auto* holder = file.add_message_type();
  holder->set_name("Holder");
  auto* list = holder->add_field();
  list->set_name("proofs");
  list->set_number(1);
  list->set_label(google::protobuf::FieldDescriptorProto::LABEL_REPEATED);
  list->set_type(google::protobuf::FieldDescriptorProto::TYPE_MESSAGE);
  list->set_type_name(".com.kelto.api.v1.session.ServiceAccountKeyProof");
  auto* entry = holder->add_nested_type();
  // The name is not free: protobuf accepts a map entry only if it is called after its field,
  // by_name giving ByNameEntry.
  entry->set_name("ByNameEntry");
  // Together with the repeated field of this type below, this is what makes by_name a map.
  entry->mutable_options()->set_map_entry(true);
  auto* key = entry->add_field();
  key->set_name("key");
  key->set_number(1);
  key->set_label(google::protobuf::FieldDescriptorProto::LABEL_OPTIONAL);
  key->set_type(google::protobuf::FieldDescriptorProto::TYPE_STRING);
  auto* value = entry->add_field();
  *value = *list;
  // The copy of list brought the message type along; name, number and label must be replaced, as a
  // map entry's value is the singular field 2.
  value->set_name("value");
  value->set_number(2);
  value->set_label(google::protobuf::FieldDescriptorProto::LABEL_OPTIONAL);
  auto* map = holder->add_field();
  map->set_name("by_name");
  map->set_number(2);
  map->set_label(google::protobuf::FieldDescriptorProto::LABEL_REPEATED);
  map->set_type(google::protobuf::FieldDescriptorProto::TYPE_MESSAGE);
  map->set_type_name(".kelto.test.Holder.ByNameEntry");

  // Built over the generated pool, so the imported session definitions are found there and
  // ServiceAccountKeyProof keeps its one descriptor.
  DescriptorPool pool(DescriptorPool::generated_pool());
  const auto* built = pool.BuildFile(file);
  ASSERT_NE(built, nullptr);
  google::protobuf::DynamicMessageFactory factory(&pool);
  // Makes the factory use the compiled classes for types of the generated pool, so the proofs
  // inside the dynamic holder are ordinary ServiceAccountKeyProof objects.
  factory.SetDelegateToGeneratedFactory(true);
  // Declared after the pool and the factory and so destroyed before them, which a dynamic message
  // requires.
  std::unique_ptr<Message> m(factory.GetPrototype(built->message_type(0))->New());
  session::ServiceAccountKeyProof proof;
  proof.set_signature("sig");
  proof.set_nonce("n");
  const Reflection* r = m->GetReflection();
  const FieldDescriptor* proofs = built->message_type(0)->field(0);
  const FieldDescriptor* byName = built->message_type(0)->field(1);
  r->AddMessage(m.get(), proofs)->CopyFrom(proof);
  r->AddMessage(m.get(), proofs)->CopyFrom(proof);
  // Through reflection a map is a list of entry messages: field 0 of the entry is the key and
  // field 1 the value.
  Message* e = r->AddMessage(m.get(), byName);
  e->GetReflection()->SetString(e, e->GetDescriptor()->field(0), "k");
  e->GetReflection()->MutableMessage(e, e->GetDescriptor()->field(1))->CopyFrom(proof);

  // Clears in place, unlike Sanitize, which leaves its argument alone and returns a copy.
  kelto::audit::internal::ClearAuditExempt(*m);
  std::vector<std::string> left;
  CollectSetExempt(*m, &left);
  EXPECT_TRUE(left.empty()) << m->ShortDebugString();
  // The elements must be emptied, not removed, so both proofs and the map entry are still counted.
  EXPECT_EQ(r->FieldSize(*m, proofs), 2);
  EXPECT_EQ(r->FieldSize(*m, byName), 1);
}

// A cycle of types entered from outside, the recursive field before the
// exempt one: deciding CycleFirst meets CycleSecond mid-cycle, and
// CycleSecond must not be recorded as clean then. The memo is process-wide:
// the outer type is the first of these types it is asked about.
TEST(AuditSanitize, CyclesOfTypesEnteredFromOutside) {
  namespace t = kelto::test::audit;
  t::CycleOuter m;
  // The types alternate along next, so the four secrets lie at different distances from the field
  // they are entered by: s1 at 0 steps below first and s2 at 2, s3 at 1 step below second and s4
  // at 3.
  m.mutable_first()->set_secret("s1");
  m.mutable_first()->mutable_next()->mutable_next()->set_secret("s2");
  m.mutable_second()->set_note("kept");
  m.mutable_second()->mutable_next()->set_secret("s3");
  m.mutable_second()->mutable_next()->mutable_next()->mutable_next()->set_secret("s4");

  kelto::audit::internal::ClearAuditExempt(m);
  std::vector<std::string> left;
  CollectSetExempt(m, &left);
  EXPECT_TRUE(left.empty()) << m.ShortDebugString();
  EXPECT_EQ(m.second().note(), "kept");
  // The CycleSecond between s3 and s4 has no value of its own, yet it must stay set.
  EXPECT_TRUE(m.second().next().has_next());

  // Entered at the other member of the cycle, the answer is the same.
  t::CycleSecond second;
  second.mutable_next()->set_secret("s5");
  kelto::audit::internal::ClearAuditExempt(second);
  EXPECT_EQ(second.next().secret(), "");
}

}  // namespace
