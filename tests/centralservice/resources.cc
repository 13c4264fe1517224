/*
 * Answers PullResources streams from one shared value: the latest published set, a queue of
 * scripted answers and an optional end status, all under mu_. Setters change that value, release
 * mu_ and then call NotifyChanged, which wakes the waiting Serve calls to test their condition
 * again. Serve copies what it needs under the lock and sends without it, so a slow client does not
 * block a setter.
 */
#include "tests/centralservice/resources.h"

#include <zlib.h>

#include <set>

namespace kelto::centralservice {
namespace {

// One complete zlib stream of data at level 0.
std::string Stored(const std::string& data) {
  // compressBound gives room for the worst case; compress2 then sets n to the length really
  // written, and the string is cut to it.
  uLongf n = compressBound(data.size());
  std::string out(n, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(data.data()), data.size(),
                Z_NO_COMPRESSION) != Z_OK) {
    return {};
  }
  out.resize(n);
  return out;
}

}  // namespace

void ResourceSource::Publish(ResourceSet set) {
  {
    std::lock_guard lock(mu_);
    set_ = std::move(set);
    ++generation_;
  }
  state_.NotifyChanged();
}

uint64_t ResourceSource::generation() const {
  std::lock_guard lock(mu_);
  return generation_;
}

void ResourceSource::InjectAnswer(std::vector<resource::SourceResponse> responses) {
  {
    std::lock_guard lock(mu_);
    injected_.push_back(std::move(responses));
  }
  state_.NotifyChanged();
}

void ResourceSource::SetEndStatus(std::optional<grpc::Status> status) {
  {
    std::lock_guard lock(mu_);
    end_status_ = std::move(status);
  }
  state_.NotifyChanged();
}

void ResourceSource::SetSplitThreshold(size_t bytes) {
  std::lock_guard lock(mu_);
  split_ = bytes;
}

grpc::Status ResourceSource::Serve(const CallContext& call,
                                   BidiStream<resource::SourceResponse, resource::SinkRequest>& stream) {
  uint64_t served = 0;
  for (;;) {
    std::set<std::string> kinds;
    std::set<std::string> known;
    resource::SinkRequest req;
    // One session's request may span several messages. Kinds and known keys are gathered over all
    // of them, up to the first without the more flag.
    do {
      if (!stream.Read(&req)) return grpc::Status::OK;
      kinds.insert(req.supported_kinds().begin(), req.supported_kinds().end());
      known.insert(req.known_chunk_keys().begin(), req.known_chunk_keys().end());
    } while (req.more());

    std::optional<std::vector<resource::SourceResponse>> injected;
    ResourceSet set;
    size_t split = 0;
    const bool ready = call.WaitUntil([&] {
      std::lock_guard lock(mu_);
      return end_status_ || !injected_.empty() || (set_ && generation_ != served);
    });
    if (!ready) return grpc::Status(grpc::StatusCode::CANCELLED, "call ended");
    {
      std::lock_guard lock(mu_);
      // The end status goes before a scripted answer, and that before the published set. A
      // scripted answer leaves served unchanged, so a set this stream has not had yet is still due
      // at its next session.
      if (end_status_) return *end_status_;
      if (!injected_.empty()) {
        injected = std::move(injected_.front());
        injected_.pop_front();
      } else {
        set = *set_;
        served = generation_;
      }
      split = split_;
    }
    if (injected) {
      for (const auto& r : *injected) {
        if (!stream.Send(r)) return grpc::Status::OK;
      }
      continue;
    }

    resource::SourceResponse resp;
    // Keyed by chunk key, so a chunk shared by several resources is sent once.
    std::map<std::string, std::string> referenced;
    for (const auto& md : set.resources) {
      if (!kinds.count(md.kind())) continue;
      *resp.add_resources() = md;
      for (const auto& key : md.chunk_keys()) {
        auto it = set.chunks.find(key);
        if (it == set.chunks.end()) return grpc::Status(grpc::StatusCode::INTERNAL, "published set lacks " + key);
        referenced.emplace(key, it->second);
      }
    }
    std::string data;
    size_t left = referenced.size();
    for (const auto& [key, bytes] : referenced) {
      --left;
      if (known.count(key)) continue;
      resp.add_new_chunk_keys(key);
      resp.add_new_chunk_sizes(static_cast<int32_t>(bytes.size()));
      data += bytes;
      // Splitting needs a chunk still to visit, so the last response is the one below with more
      // unset. With a split of 3 MiB and new chunks of 2, 2 and 1 MiB, the first response carries
      // 4 MiB and the last 1 MiB. Resource metadata travels in the first response only, since
      // Clear empties resp.
      if (left > 0 && data.size() >= split) {
        resp.set_compressed_new_chunk_data(Stored(data));
        resp.set_more(true);
        if (!stream.Send(resp)) return grpc::Status::OK;
        resp.Clear();
        data.clear();
      }
    }
    resp.set_compressed_new_chunk_data(Stored(data));
    resp.set_more(false);
    if (!stream.Send(resp)) return grpc::Status::OK;
  }
}

}  // namespace kelto::centralservice
