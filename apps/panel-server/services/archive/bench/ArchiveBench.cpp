// Speed of the archive layer on a batch of profile bundles as an export makes it and an import reads it:
// 50 bundles of a folder, a codec script, a mapping file and a props.csv, compressed.
#include <benchmark/benchmark.h>

#include <string>

#include "apps/panel-server/services/archive/ArchiveReader.h"
#include "apps/panel-server/services/archive/ArchiveWriter.h"
#include "testing/RecordingLogger.h"

namespace {

using namespace qim::archive;

// Both benchmarks count bundles with this number, so it has to match what WriteBatch() writes in
// one call.
constexpr int kBundles = 50;

// Numbers the lines so that they differ, and stops after the line that reaches the length, so the
// result can be longer: "ab" with 5 gives "ab0" and "ab1" with their line ends, 8 bytes.
std::string Text(const std::string& line, std::size_t length) {
    std::string text;
    for (int i = 0; text.size() < length; ++i) {
        text += line + std::to_string(i) + "\n";
    }
    return text;
}

std::string WriteBatch(const qim::foundation::AbsLogger& logger) {
    // Declared before the writer, so it is destroyed after it, as the writer keeps a reference to
    // it.
    StringArchiveSink sink;
    auto writer = ArchiveWriter::Create({ArchiveFormat::ZIP}, sink, logger);
    const std::string codec = Text("  decoded.temperature = (bytes[1] << 8 | bytes[2]) / 10; // ", 6000);
    const std::string mapping = Text("{\"key\": \"temperature\", \"unit\": \"degC\", \"index\": ", 12000);
    const std::string props = "\xEF\xBB\xBFProfile name;LoRaWAN class\nSensor;A\n";
    for (int i = 0; i < kBundles; ++i) {
        const std::string folder = "profile " + std::to_string(i);
        writer->addDirectory(folder);
        writer->addFile(folder + "/codec.js", codec, {Compression::DEFLATE});
        writer->addFile(folder + "/mapping.json", mapping, {Compression::DEFLATE});
        writer->addFile(folder + "/props.csv", props, {Compression::DEFLATE});
    }
    writer->finalize();
    // Taken only after finalize(), because the archive is not complete in the sink before that.
    return sink.takeContent();
}

void BM_WriteBatch(benchmark::State& state) {
    qim::testing::RecordingLogger logger;
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string archive = WriteBatch(logger);
        bytes = archive.size();
        benchmark::DoNotOptimize(archive.data());
    }
    state.counters["archive_bytes"] = static_cast<double>(bytes);
    // The counter is multiplied by the iterations and divided by the measured time: 10 iterations
    // in 2 seconds give 50 * 10 / 2 = 250 bundles per second.
    state.counters["bundles_per_s"] =
        benchmark::Counter(kBundles, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_WriteBatch)->Unit(benchmark::kMillisecond);

void BM_ReadBatch(benchmark::State& state) {
    qim::testing::RecordingLogger logger;
    // Built once outside the timed loop, and kept alive through it because the reader does not
    // copy the buffer.
    const std::string archive = WriteBatch(logger);
    std::size_t content = 0;
    for (auto _ : state) {
        // A reader gives its entries only once, so each iteration opens a new one. The batch has
        // 50 * 4 = 200 entries, well below the limit of 1000.
        auto reader = ArchiveReader::Open(archive, {{ArchiveFormat::ZIP}, 1000, 1 << 20, 16 << 20}, logger);
        const auto entries = reader->readEntries();
        content = 0;
        for (const auto& e : *entries) {
            content += e.content.size();
        }
    }
    // Counts unpacked bytes, not the size of the archive; content starts from zero in each
    // iteration, so it holds the total of one pass.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * content));
    state.counters["archive_bytes"] = static_cast<double>(archive.size());
    state.counters["bundles_per_s"] =
        benchmark::Counter(kBundles, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ReadBatch)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
