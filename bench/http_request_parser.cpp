// Parse throughput of the LAN request parser for the requests a phone sends most: small JSON POSTs
// and GETs with a bearer token. The reference does the least any HTTP/1.1 server must do (find the
// end of the head, read Content-Length, skip the body); "xReference" is our time per request over
// the reference's, measured in the same run.
#include "VellumarMacCore/Foundations/HTTPRequestParser.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace vellumar;

namespace {

const std::string kBearerGET = "GET /v1/jobs/j-0123456789abcdef?wait=25&since=17 HTTP/1.1\r\n"
                               "Host: studio-mac.local:8443\r\n"
                               "Authorization: Bearer 3q2-7HbLx0Yk9mZ1vT4wR8sN6pQ5uE2aJ0cD7fG1hK4\r\n"
                               "Accept: application/json\r\n"
                               "Accept-Language: en-GB,en;q=0.9\r\n"
                               "Accept-Encoding: gzip, deflate, br\r\n"
                               "User-Agent: Vellumar/1.4 CFNetwork/1496.0.7 Darwin/23.5.0\r\n"
                               "Connection: keep-alive\r\n\r\n";

std::string jsonPOST()
{
    std::string body = R"({"conversationId":"c-5f2a9d","text":"Can you summarise the notes from yesterday's )"
                       R"(meeting and list the open questions?","clientMessageId":"m-8c1e0b77"})";
    return "POST /v1/messages HTTP/1.1\r\n"
           "Host: studio-mac.local:8443\r\n"
           "Authorization: Bearer 3q2-7HbLx0Yk9mZ1vT4wR8sN6pQ5uE2aJ0cD7fG1hK4\r\n"
           "Content-Type: application/json\r\n"
           "Accept: application/json\r\n"
           "User-Agent: Vellumar/1.4 CFNetwork/1496.0.7 Darwin/23.5.0\r\n"
           "Content-Length: "
        + std::to_string(body.size()) + "\r\n\r\n" + body;
}

const std::string kJSONPOST = jsonPOST();

// Nanoseconds per request of the last reference run, per request kind.
double gReferenceNanoseconds[2] = { 0, 0 };

std::size_t referenceRequestLength(std::string_view bytes)
{
    auto end = bytes.find("\r\n\r\n");
    if (end == std::string_view::npos)
        return 0;
    std::size_t length = 0;
    constexpr std::string_view field = "Content-Length: ";
    if (auto at = bytes.substr(0, end).find(field); at != std::string_view::npos) {
        for (auto index = at + field.size(); bytes[index] >= '0' && bytes[index] <= '9'; ++index)
            length = length * 10 + static_cast<std::size_t>(bytes[index] - '0');
    }
    return end + 4 + length;
}

void setThroughput(benchmark::State& state, std::size_t requestBytes)
{
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * requestBytes));
}

void BM_ReferenceScan(benchmark::State& state, const std::string* request, int kind)
{
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        std::string buffer = *request; // the parser copies the bytes into its buffer too
        benchmark::DoNotOptimize(referenceRequestLength(buffer));
    }
    auto elapsed = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    gReferenceNanoseconds[kind] = elapsed / static_cast<double>(state.iterations());
    setThroughput(state, request->size());
}

void BM_HTTPRequestParser(benchmark::State& state, const std::string* request, int kind)
{
    HTTPRequestParser parser;
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        parser.append(*request);
        auto outcome = parser.feed();
        if (!std::holds_alternative<HTTPRequest>(outcome))
            std::abort();
        benchmark::DoNotOptimize(outcome);
    }
    auto elapsed = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    if (gReferenceNanoseconds[kind] > 0)
        state.counters["xReference"]
            = elapsed / static_cast<double>(state.iterations()) / gReferenceNanoseconds[kind];
    setThroughput(state, request->size());
}

// The worst chunking a client can choose: one byte per read. The search for the end of the head
// resumes where it stopped, so this stays linear in the request's size.
void BM_HTTPRequestParserOneByteAtATime(benchmark::State& state)
{
    std::string request = "GET /v1/status HTTP/1.1\r\nX-Pad: " + std::string(8'000, 'p') + "\r\n\r\n";
    HTTPRequestParser parser;
    for (auto _ : state) {
        for (char byte : request) {
            parser.append(std::string_view(&byte, 1));
            auto outcome = parser.feed();
            benchmark::DoNotOptimize(outcome);
        }
    }
    setThroughput(state, request.size());
}

}

BENCHMARK_CAPTURE(BM_ReferenceScan, bearer_get, &kBearerGET, 0);
BENCHMARK_CAPTURE(BM_HTTPRequestParser, bearer_get, &kBearerGET, 0);
BENCHMARK_CAPTURE(BM_ReferenceScan, json_post, &kJSONPOST, 1);
BENCHMARK_CAPTURE(BM_HTTPRequestParser, json_post, &kJSONPOST, 1);
BENCHMARK(BM_HTTPRequestParserOneByteAtATime);
