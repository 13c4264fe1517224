/*
 * Pulls resource containers over one stream, session after session, and applies each changed
 * result to a store and a set of targets. HandleSinkStream loops over HandleSinkSession, which
 * opens a session on the sink, sends one request, feeds each response through AggregateResponse
 * and ends in Finalize. StreamSession carries the state between these steps: the old container
 * stays untouched while resources and new chunks gather beside it. Neither store nor targets are
 * written before the response without `more` has arrived, so a session that fails earlier leaves
 * both as they were.
 */
#include "common/resource/sink.h"

#include <algorithm>
#include <unordered_set>

#include "common/resource/zlibio.h"
#include "protos/private/common/api/resource/v1/api.pb.h"

namespace kelto::resource {
namespace {

xerrors::Error InvalidArgument(const std::string& msg) {
  return xerrors::Status(xerrors::Code::kInvalidArgument, msg);
}

class SinkSessionImpl final : public SinkSession {
 public:
  SinkSessionImpl(std::shared_ptr<Store> store, const std::vector<std::shared_ptr<Target>>& targets,
                  std::shared_ptr<const Container> container, std::any version)
      : store_(std::move(store)), targets_(targets), container_(std::move(container)), version_(std::move(version)) {}

  std::shared_ptr<const Container> Resources() const override { return container_; }

  // Runs in two phases: every target decodes, the store takes the container, and only then do the
  // commits run. A failed decode or a refused write returns before the first commit. Neither
  // container_ nor version_ is refreshed on success, so a second call would offer the store the
  // old version again; Finalize calls this at most once per session.
  xerrors::Error SetResources(const xcontext::Context& ctx, const std::shared_ptr<const Container>& c) override {
    std::vector<std::function<void()>> commits;
    commits.reserve(targets_.size());
    for (const auto& t : targets_) {
      std::function<void()> commit;
      if (xerrors::Error err = t->Decode(c, &commit)) {
        // Both errors are wrapped, so a caller can match ErrMalformed as well as the target's own
        // error.
        return xerrors::Newf("target %q: %w: %w", t->Kind(), ErrMalformed(), err);
      }
      commits.push_back(std::move(commit));
    }
    // The version was read together with the starting container, which lets a store refuse the
    // write if its content has moved on since.
    if (xerrors::Error err = store_->SetContainer(ctx, *c, version_)) return xerrors::Wrap(err, "store set");
    for (auto& commit : commits) {
      // Calling an empty std::function throws, so a target that set no commit is skipped.
      if (commit) commit();
    }
    return {};
  }

 private:
  std::shared_ptr<Store> store_;
  const std::vector<std::shared_ptr<Target>> targets_;
  std::shared_ptr<const Container> container_;
  std::any version_;
};

class SinkImpl final : public Sink {
 public:
  SinkImpl(std::shared_ptr<Store> store, std::vector<std::shared_ptr<Target>> targets)
      : store_(std::move(store)), targets_(std::move(targets)) {
    std::vector<std::string> kinds;
    for (const auto& t : targets_) kinds.push_back(t->Kind());
    // Two targets of one kind give a single entry here, though both still decode every container.
    kinds_ = SortUniq(std::move(kinds));
  }

  std::vector<std::string> SupportedKinds() const override { return kinds_; }

  xerrors::Error NewSinkSession(const xcontext::Context& ctx, std::unique_ptr<SinkSession>* out) override {
    std::shared_ptr<const Container> c;
    std::any version;
    if (xerrors::Error err = store_->GetContainer(ctx, &c, &version)) return xerrors::Wrap(err, "getting container");
    *out = std::make_unique<SinkSessionImpl>(store_, targets_, std::move(c), std::move(version));
    return {};
  }

 private:
  std::shared_ptr<Store> store_;
  std::vector<std::shared_ptr<Target>> targets_;
  std::vector<std::string> kinds_;
};

// The sink's working state for one session.
struct StreamSession {
  std::vector<std::string> kinds;
  std::unique_ptr<SinkSession> session;
  // The starting container (read-only; empty when the session had none).
  std::shared_ptr<const Container> old;
  std::vector<Metadata> resources;
  ChunkMap new_chunks;
  int responses = 0;
  // What the responses so far made the session hold, counted as the bounds
  // count it.
  size_t held = 0;
};

// Validates and prices the whole response first, then charges it to s.held, copies the resources
// and cuts the inflated data into chunks. An error may leave s partly filled, which is harmless
// because the caller then drops the session.
xerrors::Error AggregateResponse(const pb::SourceResponse& resp, StreamSession& s) {
  // Only a session's first response describes the resources.
  if (s.responses++ > 0 && resp.resources_size() > 0) {
    return InvalidArgument("malformed resp: resources in a later response of the session");
  }
  // Everything this response makes the session hold, checked before any of
  // it is copied or decompressed.
  size_t cost = 0;
  // For example, kind "agent", version "v1" and two 4-byte chunk keys cost 5 + 2 + 64 + 2 * (4 +
  // 64) = 207 bytes.
  for (const auto& r : resp.resources()) {
    cost += r.kind().size() + r.version().size() + kSessionEntryBytes;
    for (const std::string& k : r.chunk_keys()) cost += k.size() + kSessionEntryBytes;
  }
  for (const std::string& k : resp.new_chunk_keys()) cost += k.size() + kSessionEntryBytes;
  // The announced sizes bound the decompressed output.
  int64_t announced = 0;
  for (int i = 0; i < resp.new_chunk_keys_size(); ++i) {
    if (i >= resp.new_chunk_sizes_size()) {
      return InvalidArgument(core::Sprintf("malformed resp: chunk %q has no size", resp.new_chunk_keys(i)));
    }
    const int32_t size = resp.new_chunk_sizes(i);
    // Must come before the sum: sizes of 20 MiB and -10 MiB would otherwise add up to 10 MiB and
    // pass the response bound.
    if (size < 0) {
      return InvalidArgument(
          core::Sprintf("malformed resp: chunk %q has negative size (%d)", resp.new_chunk_keys(i), size));
    }
    // Summed in 64 bits, so many large int32 sizes cannot wrap around below the bound.
    announced += size;
  }
  if (announced > static_cast<int64_t>(kMaxResponseChunkBytes)) {
    return InvalidArgument(core::Sprintf("new chunk data of one response exceeds %d bytes (%d announced)",
                                         kMaxResponseChunkBytes, announced));
  }
  cost += static_cast<size_t>(announced);
  // With 120 MiB held, a response costing 10 MiB fails here and s.held stays at 120 MiB. A key
  // sent again in a later response is charged again, although new_chunks keeps one entry for it.
  if (s.held + cost > kMaxSessionChunkBytes) {
    return InvalidArgument(
        core::Sprintf("new chunk data and resources of one session exceed %d bytes", kMaxSessionChunkBytes));
  }
  s.held += cost;
  for (const auto& r : resp.resources()) {
    s.resources.push_back(Metadata{r.kind(), r.version(), {r.chunk_keys().begin(), r.chunk_keys().end()}});
  }
  std::string data;
  if (xerrors::Error err = InflateBounded(resp.compressed_new_chunk_data(), static_cast<size_t>(announced), &data)) {
    return InvalidArgument(core::Sprintf("decompress chunk data: %v", err));
  }
  // The chunks share the response's decompressed buffer.
  auto buf = std::make_shared<const std::string>(std::move(data));
  int64_t offset = 0;
  for (int i = 0; i < resp.new_chunk_keys_size(); ++i) {
    const int64_t size = resp.new_chunk_sizes(i);
    // The data may inflate to less than was announced. With sizes 4 and 6 but only 8 bytes, the
    // first chunk takes bytes 0 to 4 and the second fails, since 4 + 6 exceeds 8.
    if (offset + size > static_cast<int64_t>(buf->size())) {
      return InvalidArgument(
          core::Sprintf("malformed resp: chunk %q bounds (%d:%d) exceed uncompressed chunk length (%d)",
                        resp.new_chunk_keys(i), offset, offset + size, buf->size()));
    }
    // If a key comes twice, the later data replaces the earlier.
    s.new_chunks.insert_or_assign(resp.new_chunk_keys(i),
                                  Bytes::View(buf, static_cast<size_t>(offset), static_cast<size_t>(size)));
    offset += size;
  }
  return {};
}

// Whether the session's result is the held container itself: the same
// resources, nothing new, and the held chunks exactly those they reference.
// This is the common answer of a long poll, decided without building a map.
bool ResultIsHeld(const StreamSession& s, SessionStats* stats) {
  // The comparison depends on order: the same resources in another order go through the full build
  // in Finalize.
  if (!s.new_chunks.empty() || s.resources != s.old->resources) return false;
  std::unordered_set<const void*> found;
  for (const Metadata& md : s.resources) {
    for (const std::string& key : md.chunk_keys) {
      auto it = s.old->chunk_data.find(key);
      if (it == s.old->chunk_data.end()) return false;
      // Entry addresses are collected so that a chunk shared by several resources counts once.
      // Resources naming {a, b} and {b, c} find 3 entries; if the container also holds d, 3
      // differs from 4 and Finalize builds a container without d.
      found.insert(&*it);
    }
  }
  if (found.size() != s.old->chunk_data.size()) return false;
  SessionStats st;
  st.resources = static_cast<int64_t>(s.resources.size());
  st.total_chunks = static_cast<int64_t>(s.old->chunk_data.size());
  for (const auto& [k, v] : s.old->chunk_data) st.total_bytes += static_cast<int64_t>(v.size());
  st.known_chunks = st.total_chunks;
  *stats = st;
  return true;
}

// Resolves every referenced chunk into a new container and hands it on only if it differs from the
// old one. *stats is written only on success.
xerrors::Error Finalize(const xcontext::Context& ctx, StreamSession& s, SessionStats* stats) {
  if (ResultIsHeld(s, stats)) return {};
  auto next = std::make_shared<Container>();
  for (const Metadata& md : s.resources) {
    for (const std::string& key : md.chunk_keys) {
      if (next->chunk_data.count(key)) continue;
      // Held data wins over data sent in this session, so resending a held key does not alter its
      // content.
      if (auto it = s.old->chunk_data.find(key); it != s.old->chunk_data.end()) {
        next->chunk_data.emplace(key, it->second);
      } else if (auto nt = s.new_chunks.find(key); nt != s.new_chunks.end()) {
        next->chunk_data.emplace(key, nt->second);
      } else {
        // Returning here, before SetResources, keeps a container with a dangling chunk key out of
        // the store.
        return InvalidArgument(core::Sprintf("resource %s/%s is missing chunk %q", md.kind, md.version, key));
      }
    }
  }
  next->resources = s.resources;
  // An equal container causes no store write and no commits, but the session still counts as
  // finished.
  if (!next->Equal(s.old.get())) {
    if (xerrors::Error err = s.session->SetResources(ctx, next)) return xerrors::Wrap(err, "set resources");
  }
  SessionStats st;
  st.resources = static_cast<int64_t>(s.resources.size());
  st.total_chunks = static_cast<int64_t>(next->chunk_data.size());
  for (const auto& [k, v] : next->chunk_data) st.total_bytes += static_cast<int64_t>(v.size());
  // Counts what was received, referenced or not, while known_chunks counts what was held at the
  // start. With a and b held, c sent, and b and c referenced, the stats say total 2, new 1, known
  // 2.
  st.new_chunks = static_cast<int64_t>(s.new_chunks.size());
  st.known_chunks = static_cast<int64_t>(s.old->chunk_data.size());
  *stats = st;
  return {};
}

xerrors::Error HandleSinkSession(const xlog::ContextLogger& log, SinkStream& stream, Sink& sink, SessionStats* stats) {
  const xcontext::Context& ctx = stream.Context();
  StreamSession s;
  {
    xerrors::Error err = sink.NewSinkSession(ctx, &s.session);
    if (err) return xerrors::Newf("initializing session: %w", xerrors::Wrap(err, "new sink session"));
    s.kinds = SortUniq(sink.SupportedKinds());
    s.old = s.session->Resources();
    // Later steps dereference old without a check, so a null container becomes an empty one.
    if (!s.old) s.old = std::make_shared<const Container>();
  }

  pb::SinkRequest req;
  for (const std::string& k : s.kinds) req.add_supported_kinds(k);
  req.mutable_known_chunk_keys()->Reserve(static_cast<int>(s.old->chunk_data.size()));
  for (const auto& [k, v] : s.old->chunk_data) req.add_known_chunk_keys(k);
  // The request is complete in one message; with `more` set the source would wait for another
  // before answering.
  req.set_more(false);
  if (xerrors::Error err = stream.Send(req)) return xerrors::Wrap(err, "send sink request");
  if (log.Enabled(xlog::Level::kDebug)) {
    const std::vector<std::string> known(req.known_chunk_keys().begin(), req.known_chunk_keys().end());
    log.Debug(ctx, "Resource sink session sent request",
              {xlog::Strings("supportedKinds", s.kinds), xlog::Strings("knownChunkKeys", known),
               xlog::Bool("more", req.more())});
  }

  for (;;) {
    pb::SourceResponse resp;
    // The long poll waits here: the source reads the request only after its subscription has
    // delivered a source value.
    if (xerrors::Error err = stream.Recv(&resp)) return xerrors::Wrap(err, "recv source response");
    if (log.Enabled(xlog::Level::kDebug)) {
      const std::vector<std::string> new_keys(resp.new_chunk_keys().begin(), resp.new_chunk_keys().end());
      log.Debug(ctx, "Resource sink session received response",
                {xlog::Int("resources", resp.resources_size()), xlog::Strings("newChunkKeys", new_keys),
                 xlog::Bool("more", resp.more())});
    }
    if (xerrors::Error err = AggregateResponse(resp, s)) return xerrors::Newf("aggregating source response: %w", err);
    if (!resp.more()) break;
  }
  return Finalize(ctx, s, stats);
}

}  // namespace

std::vector<std::string> SortUniq(std::vector<std::string> in) {
  // std::unique drops only adjacent duplicates, hence the sort first: {b, a, b} becomes {a, b, b},
  // then {a, b}.
  std::sort(in.begin(), in.end());
  in.erase(std::unique(in.begin(), in.end()), in.end());
  return in;
}

std::shared_ptr<Sink> NewSink(std::shared_ptr<Store> store, std::vector<std::shared_ptr<Target>> targets) {
  return std::make_shared<SinkImpl>(std::move(store), std::move(targets));
}

xerrors::Error HandleSinkStream(const xlog::ContextLogger& log, SinkStream& stream, Sink& sink, SyncStats* stats) {
  const xcontext::Context& ctx = stream.Context();
  log.Debug(ctx, "Resource sink stream started");
  xerrors::Error result;
  // The loop has no successful exit: it ends with the first session error, which becomes the
  // result even if earlier sessions finished.
  for (int64_t n = 1;; ++n) {
    xlog::ContextLogger slog = log.With({xlog::Int("session", n)});
    slog.Debug(ctx, "Resource sink session started");
    SessionStats st;
    xerrors::Error err = HandleSinkSession(slog, stream, sink, &st);
    if (err) {
      slog.Debug(ctx, "Resource sink session finished", {xlog::Object("stats", SessionStats{}), xlog::Err(err)});
      result = err;
      break;
    }
    slog.Debug(ctx, "Resource sink session finished", {xlog::Object("stats", st)});
    stats->AddSession(st);
  }
  log.Debug(ctx, "Resource sink stream finished", {xlog::Err(result)});
  return result;
}

}  // namespace kelto::resource
