/*
 * Runs an httplib server on a thread of its own and answers from scripts that the test sets per
 * path. A request goes to Impl::handle, which picks the reply and logs the request under one
 * mutex, sits out any delay or hold, then hands the body to a content provider that httplib calls
 * after the handler has returned. The test thread and the handlers share scripts, log, released
 * names and byte counts through that mutex, with one condition variable for arrivals, releases and
 * shutdown. TLS servers take their certificates from a set made with openssl on first use.
 */
#include "support/stand_in_backend.hpp"

#include <httplib.h>
#include <stdlib.h>
#include <zlib.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <strings.h>

namespace zilvane::test {
namespace fs = std::filesystem;

namespace {

// Goes through the shell, so arguments with spaces need the quotes that the callers put in. The
// command's output is thrown away, which is why the exception repeats the command itself.
void run(const std::string& cmd) {
  if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) {
    throw std::runtime_error("test certificate command failed: " + cmd);
  }
}

// The test CA, a server certificate it issued for 127.0.0.1, and an
// unrelated self-signed certificate; made once per process and removed at
// exit.
struct Certificates {
  fs::path dir;
  fs::path ca, server_cert, server_key, rogue_cert, rogue_key;

  Certificates() {
    // mkdtemp overwrites the six X in place, so it needs a writable string, and tmpl holds the
    // real directory name afterwards.
    std::string tmpl = (fs::temp_directory_path() / "zilvane-test-ca-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir = tmpl;
    ca = dir / "ca.pem";
    server_cert = dir / "server.pem";
    server_key = dir / "server.key";
    rogue_cert = dir / "rogue.pem";
    rogue_key = dir / "rogue.key";
    const std::string d = dir.string();
    // -nodes leaves the private keys unencrypted; otherwise openssl would ask for a passphrase.
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    {
      // The block closes the stream, and so flushes the file, before openssl reads it as -extfile
      // below.
      std::ofstream ext(dir / "server.ext");
      ext << "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
             "basicConstraints=CA:FALSE\n"
             "keyUsage=critical,digitalSignature\n"
             "extendedKeyUsage=serverAuth\n";
    }
    // The CA has to come first: signing the server certificate reads both ca.pem and ca.key.
    run("openssl req -x509 " + ec + " -keyout " + d + "/ca.key -out " + ca.string() +
        " -days 2 -subj '/CN=Zilvane Test CA'"
        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign");
    run("openssl req " + ec + " -keyout " + server_key.string() + " -out " + d +
        "/server.csr -subj '/CN=127.0.0.1'");
    // The extensions are given here because the signing request carries none; without the
    // subjectAltName a client could not match the certificate to 127.0.0.1.
    run("openssl x509 -req -in " + d + "/server.csr -CA " + ca.string() + " -CAkey " + d +
        "/ca.key -CAcreateserial -out " + server_cert.string() + " -days 2 -extfile " + d +
        "/server.ext");
    // Same subject and alternative names as the server certificate, so that a client's refusal
    // comes from the unknown issuer and not from a name mismatch.
    run("openssl req -x509 " + ec + " -keyout " + rogue_key.string() + " -out " + rogue_cert.string() +
        " -days 2 -subj '/CN=127.0.0.1' -addext subjectAltName=IP:127.0.0.1,DNS:localhost");
  }
  ~Certificates() {
    // The error_code overload keeps a failed removal from throwing out of a destructor.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// The function-local static is built once even when threads race for it. If openssl fails, the
// exception leaves it unbuilt and the next call tries again.
const Certificates& certificates() {
  static Certificates certs;
  return certs;
}

bool iequals(std::string_view a, std::string_view b) {
  // The sizes are compared first because a string_view need not end in a NUL; equal sizes bound
  // how far strncasecmp reads.
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}


}  // namespace

std::string gzipped(const std::string& body) {
  // 15 + 16: the gzip wrapper around a deflate stream.
  return deflated(body, 15 + 16);
}

std::string deflated(const std::string& body, int window_bits) {
  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("stand-in backend: deflateInit2 failed");
  }
  // deflateBound gives the worst-case size, so a single deflate call with Z_FINISH can take the
  // whole body and end the stream.
  std::string out(deflateBound(&z, body.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  z.avail_in = static_cast<uInt>(body.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  // Freed before rc is checked, so that the throw below does not leak zlib's state.
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("stand-in backend: deflate failed");
  return out;
}

std::optional<std::string> StandInBackend::Request::header(std::string_view name) const {
  // When a header is repeated, the first one in the list wins.
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

// httplib calls handle on its worker threads while the test thread scripts and inspects, so the
// members from scripts to body_bytes are touched with the mutex held.
struct StandInBackend::Impl {
  std::unique_ptr<httplib::Server> server;
  bool tls = true;
  std::thread thread;

  mutable std::mutex mutex;
  // Its waiters have different conditions (a request count, a released name, stopping), hence
  // notify_all: notify_one could wake the wrong one.
  mutable std::condition_variable changed;
  bool stopping = false;
  std::map<std::string, std::deque<Reply>> scripts;
  std::vector<Request> log;
  // Names are not taken out again, so a reply scripted after its name was released is not held.
  std::set<std::string> released;
  std::map<std::string, std::size_t> body_bytes;  // by path

  // Takes the mutex itself, so the caller must not hold it.
  void count_sent(const std::string& path, std::size_t n) {
    std::lock_guard lock(mutex);
    body_bytes[path] += n;
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    Request rec;
    rec.received_at = std::chrono::steady_clock::now();
    rec.method = req.method;
    // Split from the raw target, since httplib decodes its own req.path. "/a?x=1" gives path "/a"
    // and query "x=1"; without a "?", substr(0, npos) is the whole target.
    const auto q = req.target.find('?');
    rec.path = req.target.substr(0, q);
    if (q != std::string::npos) rec.query = req.target.substr(q + 1);
    rec.body = req.body;
    for (const auto& [k, v] : req.headers) rec.headers.emplace_back(k, v);

    Reply reply(404, "", "text/plain");
    {
      std::unique_lock lock(mutex);
      auto it = scripts.find(rec.path);
      if (it != scripts.end() && !it->second.empty()) {
        // Copied, not moved, because the last reply stays in the queue. With A and B scripted,
        // three requests get A, B, B. An empty sequence leaves the 404.
        reply = it->second.front();
        if (it->second.size() > 1) it->second.pop_front();
      }
      // Logged before any waiting, so a test can see through wait_for_requests that a request has
      // arrived while its reply is still held, and then release it.
      log.push_back(rec);
      changed.notify_all();
      if (reply.delay.count() > 0) {
        // Waiting gives up the mutex, so other requests and the test carry on. The reply is
        // already a copy, so rescripting the path meanwhile does not change it.
        changed.wait_for(lock, reply.delay, [&] { return stopping; });
      }
      if (!reply.held_until.empty()) {
        changed.wait(lock, [&] { return stopping || released.contains(reply.held_until); });
      }
    }
    res.status = reply.status;
    for (const auto& [k, v] : reply.headers) res.set_header(k, v);
    if (reply.body_delay.count() > 0 && reply.pieces.empty()) {
      // Status line and headers at once, the whole body later.
      reply.pieces = {{reply.body_delay, reply.body}};
    }
    // Pieces go out as they are; the gzip flag is looked at only for a body sent whole.
    if (!reply.pieces.empty()) {
      send_pieces(rec.path, reply, res);
      return;
    }
    if (reply.body.empty()) {
      // A 204 has no body, so it gets no content type either.
      if (reply.status != 204) res.set_content("", reply.content_type);
      return;
    }
    // Shared with the provider, which runs after handle has returned and its locals are gone.
    auto body = std::make_shared<std::string>(std::move(reply.body));
    if (reply.gzip && rec.header("Accept-Encoding").value_or("").find("gzip") != std::string::npos) {
      *body = gzipped(*body);
      res.set_header("Content-Encoding", "gzip");
    }
    // From a provider of known length, which the server sends as it is: a
    // body set whole it would compress on its own for a client that offers
    // an encoding (with brotli at its slowest setting, seconds per MiB).
    res.set_content_provider(body->size(), reply.content_type,
                             [this, body, path = rec.path](std::size_t offset, std::size_t length,
                                                           httplib::DataSink& sink) {
                               if (!sink.write(body->data() + offset, length)) return false;
                               // Counted after a successful write, so a failed one adds nothing.
                               count_sent(path, length);
                               return true;
                             });
  }

  // Pauses that end early when the server stops.
  bool pause(std::chrono::milliseconds d) {
    std::unique_lock lock(mutex);
    // wait_for returns the predicate's value, so this is true when the full time passed and false
    // when the server is stopping.
    return !changed.wait_for(lock, d, [&] { return stopping; });
  }

  void send_pieces(const std::string& path, const Reply& reply, httplib::Response& res) {
    auto pieces = std::make_shared<std::vector<std::pair<std::chrono::milliseconds, std::string>>>(reply.pieces);
    // The position lives on the heap because httplib copies the provider; the copies must advance
    // the same index.
    auto next = std::make_shared<std::size_t>(0);
    auto provide = [this, pieces, next, path](std::size_t, httplib::DataSink& sink) {
      // Ends a chunked reply. With an announced length httplib stops calling once the total has
      // been written.
      if (*next == pieces->size()) {
        sink.done();
        return true;
      }
      const auto& [gap, data] = (*pieces)[(*next)++];
      // False breaks the reply off in the middle of the body, so shutdown need not sit through the
      // remaining gaps.
      if (gap.count() > 0 && !pause(gap)) return false;
      if (!sink.write(data.data(), data.size())) return false;
      count_sent(path, data.size());
      return true;
    };
    if (reply.announce_length) {
      std::size_t total = 0;
      for (const auto& p : reply.pieces) total += p.second.size();
      // Each call writes the next whole piece and ignores the requested length; the total is the
      // sum of the pieces ("ab" and "cde" announce 5), so both run out together.
      res.set_content_provider(total, reply.content_type,
                               [provide](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 return provide(offset, sink);
                               });
    } else {
      res.set_chunked_content_provider(reply.content_type, provide);
    }
  }
};

StandInBackend::StandInBackend(Certificate cert) : impl_(std::make_unique<Impl>()) {
  if (cert == Certificate::none) {
    impl_->tls = false;
    impl_->server = std::make_unique<httplib::Server>();
  } else {
    const auto& certs = certificates();
    const fs::path& crt = cert == Certificate::trusted ? certs.server_cert : certs.rogue_cert;
    const fs::path& key = cert == Certificate::trusted ? certs.server_key : certs.rogue_key;
    impl_->server = std::make_unique<httplib::SSLServer>(crt.c_str(), key.c_str());
  }
  if (!impl_->server->is_valid()) throw std::runtime_error("stand-in backend: TLS setup failed");
  // A raw pointer is enough: the destructor joins the server thread before Impl is destroyed.
  auto handler = [impl = impl_.get()](const httplib::Request& req, httplib::Response& res) {
    impl->handle(req, res);
  };
  impl_->server->Post(".*", handler);
  impl_->server->Get(".*", handler);
  impl_->server->Put(".*", handler);
  impl_->server->Patch(".*", handler);
  impl_->server->Delete(".*", handler);
  // Bound here and not on the thread, so the port is known when the constructor returns. The
  // system picks a free one, which lets test processes run side by side.
  port_ = impl_->server->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("stand-in backend: cannot bind 127.0.0.1");
  impl_->thread = std::thread([srv = impl_->server.get()] { srv->listen_after_bind(); });
  // Waits about a second at most (500 times 2 ms). httplib's stop() acts on a running server, and
  // the destructor's join relies on it.
  for (int i = 0; i < 500 && !impl_->server->is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

StandInBackend::~StandInBackend() {
  {
    std::lock_guard lock(impl_->mutex);
    // Set before stop(), to wake handlers in a delay, hold or pause; the join would otherwise wait
    // for them, and for a hold that nobody releases it would not end.
    impl_->stopping = true;
    impl_->changed.notify_all();
  }
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string StandInBackend::url() const {
  return (impl_->tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
}

// A sequence of one is never popped, so it answers each later request.
void StandInBackend::reply(const std::string& path, Reply r) { reply_sequence(path, {std::move(r)}); }

void StandInBackend::reply_sequence(const std::string& path, std::vector<Reply> replies) {
  std::lock_guard lock(impl_->mutex);
  // Replaces what was left of an earlier script for the path.
  impl_->scripts[path] = std::deque<Reply>(replies.begin(), replies.end());
}

void StandInBackend::release(const std::string& name) {
  std::lock_guard lock(impl_->mutex);
  impl_->released.insert(name);
  impl_->changed.notify_all();
}

std::vector<StandInBackend::Request> StandInBackend::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log;
}

std::vector<StandInBackend::Request> StandInBackend::requests_to(const std::string& path) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<Request> out;
  for (const auto& r : impl_->log) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

std::size_t StandInBackend::body_bytes_sent(const std::string& path) const {
  std::lock_guard lock(impl_->mutex);
  const auto it = impl_->body_bytes.find(path);
  return it == impl_->body_bytes.end() ? 0 : it->second;
}

bool StandInBackend::wait_for_requests(const std::string& path, std::size_t n,
                                       std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  // Counts from the server's start, not from this call: to await one more after two have arrived,
  // pass 3.
  return impl_->changed.wait_for(lock, timeout, [&] {
    std::size_t count = 0;
    for (const auto& r : impl_->log) count += r.path == path ? 1 : 0;
    return count >= n;
  });
}

fs::path StandInBackend::ca_file() { return certificates().ca; }

std::string StandInBackend::ca_bundle_env() { return "CURL_CA_BUNDLE=" + ca_file().string(); }

// Changes the environment of the whole process, so call it before starting threads that read the
// environment.
void StandInBackend::trust_test_ca() { ::setenv("CURL_CA_BUNDLE", ca_file().c_str(), 1); }

}  // namespace zilvane::test
