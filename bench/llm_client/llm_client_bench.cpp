// Language-model client costs on loopback.
//
//   BM_ChatRequest      - one chat-completions request through the shared
//                         client (pooled connection) to a loopback peer that
//                         answers at once.
//   BM_RawKeepAlive     - the same request bytes written by hand on one open
//                         socket and the reply read back: the peer's own time
//                         and the loopback transport, the reference that the
//                         client's overhead is measured against.
//   BM_ParseChatReply64K / BM_ParseModelList64K - reading a 64 KB reply.
//
// Overhead per request = median(BM_ChatRequest) - median(BM_RawKeepAlive).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "llm_client/llm_client.hpp"
#include "utils/memory.hpp"

namespace llm = velto::llm_client;

namespace {

// The comma operator drops the call's own result and yields true; the constant exists so that the
// tuning runs during static initialisation, before main starts a benchmark.
const bool kAllocatorTuned = (velto::utils::tune_allocator_for_sample_blocks(), true);

const std::string kReply = R"({"id":"c","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant","content":"Hello, world."},"finish_reason":"stop"}]})";

struct Peer {
  httplib::Server server;
  int port = 0;
  std::thread thread;
  Peer() {
    // The pattern matches any POST path. The body is kReply unchanged, and BM_RawKeepAlive relies
    // on its length to know when a reply is complete.
    server.Post(".*", [](const httplib::Request&, httplib::Response& res) { res.set_content(kReply, "application/json"); });
    // The reply head and body go out as two writes; without this the body
    // waits for the client's delayed acknowledgement.
    server.set_tcp_nodelay(true);
    // One connection serves every request of a run.
    server.set_keep_alive_max_count(1 << 30);
    // The system picks a free port, and it is stored before the thread starts, so later readers of
    // port need no lock.
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Peer() {
    // stop() makes listen_after_bind() return. Joining first would wait forever, and destroying
    // the thread unjoined would call std::terminate.
    server.stop();
    thread.join();
  }
};

Peer& peer() {
  // Built on first use and kept until exit, so both request benchmarks meet the same server. Its
  // thread holds this, so the object must not move.
  static Peer p;
  return p;
}

velto::settings::PostProcessProvider provider() {
  velto::settings::PostProcessProvider p;
  p.id = "custom";
  p.base_url = "http://127.0.0.1:" + std::to_string(peer().port) + "/v1";
  return p;
}

void BM_ChatRequest(benchmark::State& state) {
  const auto p = provider();
  for (auto _ : state) {
    auto r = llm::send_chat_completion(p, "k", "m", std::nullopt, "hello world", std::nullopt, false);
    if (!r || !*r) state.SkipWithError("request failed");
    benchmark::DoNotOptimize(r);
  }
}
// The peer works on another thread, so wall time is used; this thread's CPU time would leave out
// the waiting.
BENCHMARK(BM_ChatRequest)->UseRealTime()->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_RawKeepAlive(benchmark::State& state) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(peer().port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    state.SkipWithError("connect failed");
    return;
  }
  const std::string body = R"({"model":"m","messages":[{"role":"user","content":"hello world"}],"stream":false})";
  const std::string req = "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: */*\r\n"
                          "Content-Type: application/json\r\nUser-Agent: Quibquibquib/1.0\r\nX-Title: Quibquibquib\r\n"
                          "Authorization: Bearer k\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  char buf[4096];
  for (auto _ : state) {
    if (::write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) break;
    std::string got;
    // Read the head, then the announced body.
    std::size_t need = std::string::npos;
    // need starts at npos, larger than any string, so reading goes on until the head is complete
    // and the real length is known.
    while (got.size() < need) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
      if (need == std::string::npos) {
        auto end = got.find("\r\n\r\n");
        // The search covers all of got, so a head split over two reads is still found. If the
        // blank line starts at offset 120, the body starts at 124 and the loop ends once 124 +
        // kReply.size() bytes have arrived.
        if (end != std::string::npos) need = end + 4 + kReply.size();
      }
    }
    const auto head_end = got.find("\r\n\r\n");
    if (head_end == std::string::npos) {
      state.SkipWithError("peer closed the connection");
      break;
    }
    // Decoding is timed here too, so the reference holds the reply's parsing as well as its
    // transport.
    auto r = llm::read_chat_response(std::string_view(got).substr(head_end + 4));
    benchmark::DoNotOptimize(r);
  }
  ::close(fd);
}
BENCHMARK(BM_RawKeepAlive)->UseRealTime()->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

// The text is spliced into the JSON as it stands, so its quotes already carry their backslashes.
// Each phrase is 60 bytes and the loop stops at 65336 or more: 1089 phrases make 65340 bytes, and
// the 128 bytes around them bring the reply to 65468, just under 64 KB.
std::string big_chat_reply() {
  std::string content;
  while (content.size() < 64 * 1024 - 200) content += "Words of a long dictation, with punctuation \\\"and quotes\\\". ";
  return R"({"id":"c","choices":[{"index":0,"message":{"role":"assistant","content":")" + content +
         R"("},"finish_reason":"stop"}],"usage":{"total_tokens":1}})";
}

void BM_ParseChatReply64K(benchmark::State& state) {
  const std::string body = big_chat_reply();
  for (auto _ : state) {
    auto r = llm::read_chat_response(body);
    if (!r) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(r);
  }
  state.counters["bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_ParseChatReply64K)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_ParseModelList64K(benchmark::State& state) {
  std::string body = R"({"object":"list","data":[)";
  // The limit is tested before each entry. An entry takes at most 87 bytes with its comma, so the
  // 100 bytes held back cover the one that crosses the limit and the closing "]}".
  for (int i = 0; body.size() < 64 * 1024 - 100; ++i)
    body += (i ? "," : "") + std::string(R"({"id":"provider/model-)") + std::to_string(i) +
            R"(","object":"model","created":1700000000,"owned_by":"someone"})";
  body += "]}";
  // Parsing and name extraction are timed together, because model_names_from_reply() takes a
  // parsed value, not text.
  for (auto _ : state) {
    auto v = velto::json::Value::parse(body);
    auto names = llm::model_names_from_reply(*v);
    benchmark::DoNotOptimize(names);
  }
  state.counters["bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_ParseModelList64K)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
