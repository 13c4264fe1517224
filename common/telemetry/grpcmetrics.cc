/*
 * Counts gRPC calls and messages and, if asked to, measures their latency, with one class for the
 * server side and one for the client side. Each constructor creates its metric vectors once; the
 * reporting methods then turn the call type into a label value and update one vector. Latency
 * histograms are optional: a pointer left null means the histogram is off, and the observing
 * methods then do nothing. Collectors hands the existing vectors to the caller for registration,
 * sharing ownership with the metrics object.
 */
#include "common/telemetry/grpcmetrics.h"

#include "common/telemetry/metricnames.h"
#include "common/xerrors/errors.h"

namespace kelto::telemetry {

// The returned names become label values, so changing one starts new time series. A value outside
// the enum is reported as "unary".
std::string_view GRPCTypeName(GRPCType t) {
  switch (t) {
    case GRPCType::kUnary:
      return "unary";
    case GRPCType::kClientStream:
      return "client_stream";
    case GRPCType::kServerStream:
      return "server_stream";
    case GRPCType::kBidiStream:
      return "bidi_stream";
  }
  return "unary";
}

namespace {

// Values are passed by position, so the lists in the methods below must keep this order: type,
// service, method and, for the handled counters, the code last. These vectors are filled during
// static initialization, so a metrics object that is itself a global in another source file might
// be built before them.
const std::vector<std::string> kLabels{kLabelGRPCType, kLabelGRPCService, kLabelGRPCMethod};
const std::vector<std::string> kCodeLabels{kLabelGRPCType, kLabelGRPCService, kLabelGRPCMethod, kLabelGRPCCode};

// Gathers the settings that counters and histograms have in common. The constant labels are the
// same for all metrics of one object.
Opts MakeOpts(const char* name, const char* help, const std::map<std::string, std::string>& const_labels) {
  Opts o;
  o.name = name;
  o.help = help;
  o.const_labels = const_labels;
  return o;
}

std::shared_ptr<CounterVec> NewCounterVec(const char* name, const char* help,
                                          const std::map<std::string, std::string>& cl,
                                          const std::vector<std::string>& labels) {
  return std::make_shared<CounterVec>(MakeOpts(name, help, cl), labels);
}

std::shared_ptr<HistogramVec> NewHistVec(const char* name, const char* help,
                                         const std::map<std::string, std::string>& cl) {
  HistogramOpts o;
  // The cast assigns just the base part of the histogram options, which leaves the histogram's own
  // fields to be set separately, as the next line does for the buckets.
  static_cast<Opts&>(o) = MakeOpts(name, help, cl);
  o.buckets = DefaultBuckets();
  return std::make_shared<HistogramVec>(o, kLabels);
}

}  // namespace

GRPCServerMetrics::GRPCServerMetrics(const std::map<std::string, std::string>& cl, bool handling_histogram)
    : started_(
          NewCounterVec(kMetricGRPCServerStartedTotal, "Total number of RPCs started on the server.", cl, kLabels)),
      handled_(NewCounterVec(kMetricGRPCServerHandledTotal,
                             "Total number of RPCs completed on the server, regardless of success or failure.", cl,
                             kCodeLabels)),
      msg_received_(NewCounterVec(kMetricGRPCServerMsgReceivedTotal,
                                  "Total number of RPC stream messages received on the server.", cl, kLabels)),
      msg_sent_(NewCounterVec(kMetricGRPCServerMsgSentTotal, "Total number of gRPC stream messages sent by the server.",
                              cl, kLabels)) {
  // Without the flag handling_ stays null. ObserveHandling, PreInitialize and Collectors each test
  // for that.
  if (handling_histogram) {
    handling_ = NewHistVec(kMetricGRPCServerHandlingSeconds,
                           "Histogram of response latency (seconds) of gRPC that had been application-level "
                           "handled by the server.",
                           cl);
  }
}

// Started and Handled are independent counters. Nothing here pairs them, so the caller has to
// report both the start and the end of a call.
void GRPCServerMetrics::Started(GRPCType t, std::string_view s, std::string_view m) {
  started_->Inc({GRPCTypeName(t), s, m});
}
// The code is used as a label value just as it is given. It must be spelled the way
// xerrors::CodeName spells it, or it will count in a different series from the one PreInitialize
// set up.
void GRPCServerMetrics::Handled(GRPCType t, std::string_view s, std::string_view m, std::string_view code) {
  handled_->Inc({GRPCTypeName(t), s, m, code});
}
void GRPCServerMetrics::MsgReceived(GRPCType t, std::string_view s, std::string_view m) {
  msg_received_->Inc({GRPCTypeName(t), s, m});
}
void GRPCServerMetrics::MsgSent(GRPCType t, std::string_view s, std::string_view m) {
  msg_sent_->Inc({GRPCTypeName(t), s, m});
}
// The value must already be in seconds, as no conversion takes place. With histograms off the call
// does nothing, so callers need no check of their own.
void GRPCServerMetrics::ObserveHandling(GRPCType t, std::string_view s, std::string_view m, double seconds) {
  if (handling_) handling_->Observe(seconds, {GRPCTypeName(t), s, m});
}

// Names the series of known methods ahead of their first call, so that a scrape can show them at
// zero. Adding 0 leaves existing counts alone, so it may also run after calls have been counted.
void GRPCServerMetrics::PreInitialize(const std::vector<GRPCMethodInfo>& methods) {
  for (const auto& mi : methods) {
    std::string_view t = GRPCTypeName(mi.type);
    started_->Add(0, {t, mi.service, mi.method});
    msg_received_->Add(0, {t, mi.service, mi.method});
    msg_sent_->Add(0, {t, mi.service, mi.method});
    // A histogram has no neutral value to add, since observing 0 would count as a call, so the
    // series is touched instead.
    if (handling_) handling_->Touch({t, mi.service, mi.method});
    // gRPC defines the status codes 0 to 16, so each method gets 17 handled series. With the three
    // other counters that makes 20 counter series per method, or 200 for ten methods.
    for (int c = 0; c <= 16; ++c) {
      handled_->Add(0, {t, mi.service, mi.method, xerrors::CodeName(static_cast<xerrors::Code>(c))});
    }
  }
}

// The pointers are shared with this object, so a registered collector sees later updates. A
// histogram that is off is left out, and the list holds no null entry.
std::vector<std::shared_ptr<Collector>> GRPCServerMetrics::Collectors() const {
  std::vector<std::shared_ptr<Collector>> out{started_, handled_, msg_received_, msg_sent_};
  if (handling_) out.push_back(handling_);
  return out;
}

GRPCClientMetrics::GRPCClientMetrics(const std::map<std::string, std::string>& cl, bool histograms)
    : started_(
          NewCounterVec(kMetricGRPCClientStartedTotal, "Total number of RPCs started on the client.", cl, kLabels)),
      handled_(NewCounterVec(kMetricGRPCClientHandledTotal,
                             "Total number of RPCs completed by the client, regardless of success or failure.", cl,
                             kCodeLabels)),
      msg_received_(NewCounterVec(kMetricGRPCClientMsgReceivedTotal,
                                  "Total number of RPC stream messages received by the client.", cl, kLabels)),
      msg_sent_(NewCounterVec(kMetricGRPCClientMsgSentTotal, "Total number of gRPC stream messages sent by the client.",
                              cl, kLabels)) {
  // One flag turns on all three client histograms: the whole call, a single message send and a
  // single message receive. They are either all set or all null.
  if (histograms) {
    handling_ = NewHistVec(kMetricGRPCClientHandlingSeconds,
                           "Histogram of response latency (seconds) of the gRPC until it is finished by the "
                           "application.",
                           cl);
    msg_send_ = NewHistVec(kMetricGRPCClientMsgSendHandlingSeconds,
                           "Histogram of response latency (seconds) of the gRPC single message send.", cl);
    msg_recv_ = NewHistVec(kMetricGRPCClientMsgRecvHandlingSeconds,
                           "Histogram of response latency (seconds) of the gRPC single message receive.", cl);
  }
}

void GRPCClientMetrics::Started(GRPCType t, std::string_view s, std::string_view m) {
  started_->Inc({GRPCTypeName(t), s, m});
}
void GRPCClientMetrics::Handled(GRPCType t, std::string_view s, std::string_view m, std::string_view code) {
  handled_->Inc({GRPCTypeName(t), s, m, code});
}
void GRPCClientMetrics::MsgReceived(GRPCType t, std::string_view s, std::string_view m) {
  msg_received_->Inc({GRPCTypeName(t), s, m});
}
void GRPCClientMetrics::MsgSent(GRPCType t, std::string_view s, std::string_view m) {
  msg_sent_->Inc({GRPCTypeName(t), s, m});
}
void GRPCClientMetrics::ObserveHandling(GRPCType t, std::string_view s, std::string_view m, double seconds) {
  if (handling_) handling_->Observe(seconds, {GRPCTypeName(t), s, m});
}
// Times one message rather than the whole call, so a stream can report here many times while
// ObserveHandling covers its full length.
void GRPCClientMetrics::ObserveMsgSend(GRPCType t, std::string_view s, std::string_view m, double seconds) {
  if (msg_send_) msg_send_->Observe(seconds, {GRPCTypeName(t), s, m});
}
void GRPCClientMetrics::ObserveMsgRecv(GRPCType t, std::string_view s, std::string_view m, double seconds) {
  if (msg_recv_) msg_recv_->Observe(seconds, {GRPCTypeName(t), s, m});
}

std::vector<std::shared_ptr<Collector>> GRPCClientMetrics::Collectors() const {
  std::vector<std::shared_ptr<Collector>> out{started_, handled_, msg_received_, msg_sent_};
  // The three histograms are null when they are switched off, so each is tested before it joins
  // the four counters. The result has either four or seven entries.
  for (const auto& h : {handling_, msg_send_, msg_recv_}) {
    if (h) out.push_back(h);
  }
  return out;
}

}  // namespace kelto::telemetry
