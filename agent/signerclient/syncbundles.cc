/*
 * Keeps one server stream open per call and turns its messages into batched events for the
 * caller's callback. Messages are folded together until a batch is complete, and each finished
 * event carries the converted bundles, the removed trust domains and a full copy of the current
 * hashes. The hash map being worked on belongs to one run of the session callback and passes from
 * batch to batch. Conversion failures leave by the same path as receive failures, so either kind
 * ends the stream.
 */
#include "agent/signerclient/syncbundles.h"

#include "common/core/scope.h"
#include "common/x509util/x509util.h"
#include "protos/agent/v1/agentapi/api.pb.h"

namespace kelto::signerclient {
namespace {

namespace agentapi = ::com::kelto::agent::v1::agent;

// The member pointer lets JWT and WIT authorities share this loop; kind only words the errors. It
// stops at the first bad entry and leaves earlier keys in b, so the caller must drop b on an
// error.
template <class Authorities>
xerrors::Error AddKeys(const Authorities& list, const char* kind, spiffe::Bundle& b,
                       xerrors::Error (spiffe::Bundle::*add)(const std::string&, spiffe::KeyPtr)) {
  for (const auto& a : list) {
    if (a.key_id().empty()) return xerrors::Newf("%s authority missing key ID", kind);
    spiffe::KeyPtr key;
    if (auto err = x509util::ParsePKIXPublicKey(a.public_key(), &key)) {
      return xerrors::Wrapf(err, "failed to parse %s authority public key", kind);
    }
    if (auto err = (b.*add)(a.key_id(), std::move(key))) {
      return xerrors::Wrapf(err, "failed to add %s authority to bundle", kind);
    }
  }
  return {};
}

// Reads one batch: messages up to and including the first without
// more_init. A receive failure is returned as it is; the batch being built
// is then dropped.
xerrors::Error nextBundleSyncEvent(grpcfallback::ClientStream& stream, bundlerefresher::Hashes& working,
                                   bundlerefresher::BundleSyncEvent* out) {
  bundlerefresher::BundleSyncEvent ev;
  while (true) {
    agentapi::SyncTrustBundlesResponse resp;
    if (auto err = stream.RecvMsg(&resp)) return err;
    for (const auto& entry : resp.added_or_updated()) {
      spiffe::Bundle bundle{spiffe::TrustDomain()};
      if (auto err = BundleFromProto(entry.has_bundle() ? &entry.bundle() : nullptr, &bundle)) {
        return xerrors::Newf("parsing bundle proto: %w", err);
      }
      // The key is the name as it came over the wire, and the erase below uses the wire name too,
      // so the map matches what the service is sent in a later request.
      working[entry.bundle().trust_domain_name()] = entry.hash();
      if (!entry.bundle().tainted_key_set_ids().empty()) {
        // The map is created only when a bundle in this batch has tainted key sets, so an unset
        // value means that none did.
        if (!ev.TaintedKeySetIDs) ev.TaintedKeySetIDs.emplace();
        (*ev.TaintedKeySetIDs)[bundle.trust_domain().Name()] = TaintedKeySetIDsFromProto(entry.bundle());
      }
      ev.AddedOrUpdated.push_back(std::move(bundle));
    }
    for (const auto& name : resp.removed()) {
      spiffe::TrustDomain td;
      if (auto err = spiffe::TrustDomainFromString(name, &td)) {
        return xerrors::Wrap(err, "parsing bundle trust domain name");
      }
      working.erase(name);
      ev.Removed.push_back(std::move(td));
    }
    if (!resp.more_init()) break;
  }
  // This is a copy, because working goes on into the next batch. It holds the whole state and not
  // just the changes: two known hashes, two bundles added and one removed leave three entries.
  ev.Hashes = working;
  *out = std::move(ev);
  return {};
}

// The ways a stream ends that are not failures: the server ended it, the
// connection went away, or the stream was cancelled (a connection swap
// cancels the streams of the old connection).
bool OrderlyEnd(const xerrors::Error& err) {
  if (xerrors::Is(err, grpcfallback::EndOfStream())) return true;
  const xerrors::Code code = xerrors::StatusCode(err);
  return code == xerrors::Code::kUnavailable || code == xerrors::Code::kCanceled;
}

}  // namespace

xerrors::Error SyncBundlesClient::SyncBundles(const xcontext::Context& ctx, const bundlerefresher::Hashes& known,
                                              const bundlerefresher::EventCallback& on_event) {
  log_.Debug(ctx, "SyncBundles called");
  return session_client_(ctx, [&](const xcontext::Context& call_ctx, grpcfallback::Conn& conn) -> xerrors::Error {
    // The copy is made inside the callback so that each run has its own. Shared between runs, it
    // would make a retry send hashes the first run had already changed.
    bundlerefresher::Hashes working = known;
    auto [stream_ctx, cancel] = xcontext::WithCancel(call_ctx);
    // A return on a bad batch can leave the server still streaming; the cancel ends that stream.
    const core::ScopeGuard cancel_on_return(cancel);

    agentapi::SyncTrustBundlesRequest req;
    req.mutable_bundle_hashes()->insert(working.begin(), working.end());
    std::unique_ptr<grpcfallback::ClientStream> stream;
    if (auto err = conn.NewStream(stream_ctx, {.server_streams = true}, kSyncTrustBundlesMethod, &stream)) {
      return xerrors::Wrap(err, "opening SyncTrustBundles stream");
    }
    // A server that has already ended the stream makes the send fail with the
    // end of stream; the receive below then reports how it ended.
    if (auto err = stream->SendMsg(req); err && !xerrors::Is(err, grpcfallback::EndOfStream())) {
      return xerrors::Wrap(err, "opening SyncTrustBundles stream");
    }
    // The single request is all the client sends, so it closes its side while responses keep
    // coming.
    if (auto err = stream->CloseSend(); err && !xerrors::Is(err, grpcfallback::EndOfStream())) {
      return xerrors::Wrap(err, "opening SyncTrustBundles stream");
    }
    while (true) {
      bundlerefresher::BundleSyncEvent ev;
      if (auto err = nextBundleSyncEvent(*stream, working, &ev)) {
        // An empty error also tells WithSession that nothing is left to retry. Unauthenticated is
        // not an orderly end, so it goes back wrapped and leads to a run with a new session.
        if (OrderlyEnd(err)) return {};
        return xerrors::Wrap(err, "receiving SyncTrustBundles response");
      }
      on_event(std::move(ev));
    }
  });
}

std::shared_ptr<SyncBundlesClient> NewSyncBundlesClient(WithSessionFunc session_client, xlog::ContextLogger log) {
  return std::make_shared<SyncBundlesClient>(std::move(session_client), std::move(log));
}

xerrors::Error BundleFromProto(const agentapi::Bundle* in, spiffe::Bundle* out) {
  const agentapi::Bundle& pb = in != nullptr ? *in : agentapi::Bundle::default_instance();
  spiffe::TrustDomain td;
  if (auto err = spiffe::TrustDomainFromString(pb.trust_domain_name(), &td)) {
    return xerrors::Wrap(err, "failed to parse bundle trust domain");
  }
  // The bundle is built in a local and moved to *out at the end, so a failure leaves *out as it
  // was.
  spiffe::Bundle b(td);
  if (pb.sequence_number() != 0) b.SetSequenceNumber(pb.sequence_number());
  if (pb.refresh_hint() != 0) b.SetRefreshHint(std::chrono::seconds(pb.refresh_hint()));
  for (const auto& a : pb.x509_authorities()) {
    spiffe::CertPtr cert;
    if (auto err = x509util::ParseCertificateDER(a.certificate(), &cert)) {
      return xerrors::Wrap(err, "failed to parse bundle certificate");
    }
    b.AddX509Authority(std::move(cert));
  }
  if (auto err = AddKeys(pb.jwt_authorities(), "JWT", b, &spiffe::Bundle::AddJWTAuthority)) return err;
  if (auto err = AddKeys(pb.wit_authorities(), "WIT", b, &spiffe::Bundle::AddWITAuthority)) return err;
  *out = std::move(b);
  return {};
}

// The set drops duplicates and ignores the wire order, so the same identifiers compare equal
// however they were sent.
KeySetIDs TaintedKeySetIDsFromProto(const agentapi::Bundle& in) {
  return KeySetIDs(in.tainted_key_set_ids().begin(), in.tainted_key_set_ids().end());
}

}  // namespace kelto::signerclient
