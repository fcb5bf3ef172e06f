#include "http/testing/strict_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <utility>

namespace vorn::http::testing {

std::string Recorded::Header(const std::string& name) const {
  auto it = headers.find(name);  // httplib compares header names case-free
  return it == headers.end() ? std::string() : it->second;
}

std::string Recorded::Param(const std::string& name) const {
  auto it = params.find(name);
  return it == params.end() ? std::string() : it->second;
}

Handler Answer(int status, std::string content_type, std::string body,
               httplib::Headers headers, bool chunked) {
  return [=](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    for (const auto& [k, v] : headers) res.headers.emplace(k, v);
    if (chunked) {
      res.set_chunked_content_provider(content_type,
                                       [body](size_t, httplib::DataSink& sink) {
                                         if (!body.empty())
                                           sink.write(body.data(), body.size());
                                         sink.done();
                                         return true;
                                       });
    } else if (body.empty()) {
      res.set_header("Content-Type", content_type);
      res.set_header("Content-Length", "0");
    } else {
      res.set_content(body, content_type);
    }
  };
}

StrictServer::StrictServer(Options options) {
  auto dispatch = [this](const httplib::Request& req, httplib::Response& res) {
    Dispatch(req, res);
  };
  server_.Get(".*", dispatch);
  server_.Post(".*", dispatch);
  server_.Put(".*", dispatch);
  server_.Patch(".*", dispatch);
  server_.Delete(".*", dispatch);
  server_.Options(".*", dispatch);
  server_.set_keep_alive_max_count(options.keep_alive_max_count);
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("strict server: cannot bind");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
}

StrictServer::~StrictServer() {
  // stop() only reaches a server whose accept loop has started.
  while (!server_.is_running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  server_.stop();
  thread_.join();
  CheckConversation();
}

void StrictServer::CheckConversation() const {
  if (!allow_unexpected_) {
    for (const Recorded& r : Unexpected()) {
      ADD_FAILURE() << "strict server: unexpected request " << r.method << " "
                    << r.path << (r.query.empty() ? "" : "?") << r.query;
    }
  }
  // A test stopped by a fatal failure leaves the rest of its script unused;
  // saying so again would only bury the failure that matters.
  if (!allow_unused_ && !::testing::Test::HasFatalFailure()) {
    for (const std::string& reply : Unused()) {
      ADD_FAILURE() << "strict server: scripted reply never used: " << reply;
    }
  }
}

void StrictServer::Handle(const std::string& method, const std::string& path,
                          Handler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  auto key = std::make_pair(method, path);
  // A reply replaced before any request reached it was scripted for
  // nothing; the new one has to be reached on its own.
  auto hit = hits_.find(key);
  if (hit != hits_.end() && hit->second == 0) {
    replaced_unused_.push_back(method + " " + path + " (replaced)");
  }
  handlers_[key] = std::move(handler);
  hits_[key] = 0;
}

void StrictServer::Reply(const std::string& method, const std::string& path,
                         int status, const std::string& body,
                         const std::string& content_type) {
  Handle(method, path,
         [status, body, content_type](const httplib::Request&,
                                      httplib::Response& res) {
           res.status = status;
           res.set_content(body, content_type.c_str());
         });
}

void StrictServer::Dispatch(const httplib::Request& req,
                            httplib::Response& res) {
  Recorded rec;
  rec.method = req.method;
  rec.target = req.target;
  rec.remote_port = req.remote_port;
  size_t q = req.target.find('?');
  rec.path = req.target.substr(0, q);
  if (q != std::string::npos) rec.query = req.target.substr(q + 1);
  rec.headers = req.headers;
  rec.body = req.body;
  for (const auto& [k, v] : req.params) rec.params.emplace(k, v);

  Handler handler;
  {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(rec);
    auto it = handlers_.find({rec.method, rec.path});
    if (it == handlers_.end()) {
      unexpected_.push_back(rec);
    } else {
      handler = it->second;
      ++hits_[it->first];
    }
  }
  if (!handler) {
    res.status = 599;
    res.set_content("unexpected request", "text/plain");
    return;
  }
  handler(req, res);
}

std::string StrictServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<Recorded> StrictServer::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

std::vector<Recorded> StrictServer::Unexpected() const {
  std::lock_guard<std::mutex> lock(mu_);
  return unexpected_;
}

std::vector<std::string> StrictServer::Unused() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> out = replaced_unused_;
  for (const auto& [key, n] : hits_) {
    if (n == 0) out.push_back(key.first + " " + key.second);
  }
  return out;
}

}  // namespace vorn::http::testing
