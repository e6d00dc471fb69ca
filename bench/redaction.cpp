// Redaction::redact on 64 KiB texts built to make a backtracking engine take quadratic or cubic time,
// next to plain prose and to copying the same bytes (the floor any masking pass pays); the ratios to
// that copy are printed at the end.
#include "bench/BenchSupport.h"
#include "VellumarMacCore/Foundations/Redaction.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <string>

namespace {

constexpr std::size_t kTextBytes = 64 * 1024;

std::string repeated(std::string_view piece) { return vellumar::bench::repeated(piece, kTextBytes); }

std::string prose()
{
    const char* words[] = { "the", "build", "failed", "because", "password=hunter2", "in", "config.yaml",
        "see", "https://alice:pa55@example.com/x", "Bearer", "abcdefgh12345678", "commit",
        "0123456789abcdef0123456789abcdef01234567", "and", "token:", "'quoted value'", "\n" };
    std::mt19937 random(1);
    std::uniform_int_distribution<std::size_t> pick(0, std::size(words) - 1);
    std::string text;
    while (text.size() < kTextBytes) {
        text += words[pick(random)];
        text += ' ';
    }
    return text;
}

void run(benchmark::State& state, const std::string& text)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(vellumar::Redaction::redact(text));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void BM_CopyBaseline(benchmark::State& state)
{
    const auto text = prose();
    for (auto _ : state)
        benchmark::DoNotOptimize(std::string(text));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_CopyBaseline);

void BM_RedactProse(benchmark::State& state) { run(state, prose()); }
BENCHMARK(BM_RedactProse)->Unit(benchmark::kMillisecond);

void BM_RedactPassRepeated(benchmark::State& state) { run(state, repeated("pass")); }
BENCHMARK(BM_RedactPassRepeated)->Unit(benchmark::kMillisecond);

void BM_RedactSchemeDotsRepeated(benchmark::State& state) { run(state, repeated("a.")); }
BENCHMARK(BM_RedactSchemeDotsRepeated)->Unit(benchmark::kMillisecond);

void BM_RedactTokenStartsRepeated(benchmark::State& state) { run(state, repeated("eyJ-")); }
BENCHMARK(BM_RedactTokenStartsRepeated)->Unit(benchmark::kMillisecond);

void BM_RedactLongTokenRun(benchmark::State& state) { run(state, repeated("a1B2_")); }
BENCHMARK(BM_RedactLongTokenRun)->Unit(benchmark::kMillisecond);

void BM_RedactLongHexRun(benchmark::State& state) { run(state, repeated("0f")); }
BENCHMARK(BM_RedactLongHexRun)->Unit(benchmark::kMillisecond);

void BM_RedactPrivateKeyWithoutEnd(benchmark::State& state)
{
    run(state, "-----BEGIN PRIVATE KEY-----\n" + repeated("MIIEvQIBADANBgkqhkiG9w0BAQEFAASC\n"));
}
BENCHMARK(BM_RedactPrivateKeyWithoutEnd)->Unit(benchmark::kMillisecond);

void BM_RedactBlanksBeforeSeparator(benchmark::State& state) { run(state, "password" + repeated(" ") + ":"); }
BENCHMARK(BM_RedactBlanksBeforeSeparator)->Unit(benchmark::kMillisecond);

void BM_OneLineProse(benchmark::State& state)
{
    const auto text = prose();
    for (auto _ : state)
        benchmark::DoNotOptimize(vellumar::Redaction::oneLine(text, 200));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_OneLineProse)->Unit(benchmark::kMicrosecond);

}

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    vellumar::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\ntime of redact / time of copying the same bytes\n");
    for (const char* name : { "BM_RedactProse", "BM_RedactPassRepeated", "BM_RedactSchemeDotsRepeated",
             "BM_RedactTokenStartsRepeated", "BM_RedactLongTokenRun", "BM_RedactLongHexRun",
             "BM_RedactPrivateKeyWithoutEnd", "BM_RedactBlanksBeforeSeparator" }) {
        if (auto ratio = reporter.ratio(name, "BM_CopyBaseline"))
            std::printf("  %s: %.0f\n", name, *ratio);
    }
    benchmark::Shutdown();
    return 0;
}
