#include "http/run_services.h"

#include <utility>

#include "http/trace.h"
#include "http/url.h"

namespace vorn::http {
namespace {

// Passes every exchange on, noting in `refusals` the address of the first
// request that found nothing listening.
class RefusalNote : public RoundTripper {
 public:
  RefusalNote(RoundTripperPtr inner,
              std::shared_ptr<RunServices::Refusals> refusals)
      : inner_(std::move(inner)), refusals_(std::move(refusals)) {}

  Result<Response> RoundTrip(Request req) override {
    const std::string url = req.url;
    Result<Response> r = inner_->RoundTrip(std::move(req));
    if (!r.ok() && r.err.As<ConnectError>() != nullptr) {
      Result<Url> parsed = ParseUrl(url);
      std::lock_guard<std::mutex> lock(refusals_->mu);
      if (parsed.ok() && !refusals_->first) {
        refusals_->first = parsed.value.HostPort();
      }
    }
    return r;
  }

 private:
  RoundTripperPtr inner_;
  std::shared_ptr<RunServices::Refusals> refusals_;
};

}  // namespace

RunServices::RunServices(vorn::Environ environ, std::ostream& err)
    : environ_(std::move(environ)),
      err_(err),
      control_(std::make_shared<RunControl>()),
      stall_limit_(StallLimitOf(environ_)),
      trace_(TraceLevelOf(environ_)) {}

TransportOptions RunServices::Options(
    std::chrono::milliseconds connect_timeout) const {
  TransportOptions options;
  options.connect_timeout = connect_timeout;
  options.tls_handshake_timeout = std::chrono::seconds(10);
  options.keep_alive = std::chrono::seconds(30);
  options.stall_limit = stall_limit_;
  options.trace = trace_;
  options.trace_out = &err_;
  options.environ = environ_;
  return options;
}

RoundTripperPtr RunServices::Transport() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!transport_) {
    transport_ = std::make_shared<RefusalNote>(
        NewCurlTransport(Options(std::chrono::seconds(30))), refusals_);
  }
  return transport_;
}

RoundTripperPtr RunServices::UploadTransport() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!upload_transport_) {
    upload_transport_ = std::make_shared<RefusalNote>(
        NewCurlTransport(Options(std::chrono::seconds(5))), refusals_);
  }
  return upload_transport_;
}

RoundTripperPtr RunServices::EngineTransport() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!engine_transport_) {
    TransportOptions options = Options(std::chrono::seconds(30));
    options.stall_limit = std::chrono::milliseconds(0);
    engine_transport_ = NewCurlTransport(std::move(options));
  }
  return engine_transport_;
}

std::optional<std::string> RunServices::RefusedAddress() const {
  std::lock_guard<std::mutex> lock(refusals_->mu);
  return refusals_->first;
}

std::shared_ptr<Client> RunServices::NewClient(RoundTripperPtr transport) {
  if (!transport) transport = Transport();
  return std::make_shared<Client>(std::move(transport), control_);
}

}  // namespace vorn::http
